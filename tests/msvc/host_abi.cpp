// A host built in Microsoft's ABI (clang --target=i686-pc-windows-msvc,
// lld-link, linked against Strand.lib) driving Strand.dll through the public
// header only: exports, every type id, both Connect slots, Send, the event
// codes, thiscall slots keeping the stack balanced, and the version resources.
// Needs STRAND_PORT_ECHO_TCP (the echo peer); ends with no host-kit block
// live or freed twice.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "strand/Strand.h"
#include "HostKit.h"
#include "HostChecks.h"

using namespace strandtest;

// Checks a client library from a single thread, one area after another, and returns the result of
// CheckedExit. The connection checks share one path: Create with a Recorder, Connect, PumpUntil
// the Recorder shows an event, judge its counters, then Finish while the Recorder is still in
// scope. Exports, TypeIds and StackBalance work on objects that never connect, and
// VersionResources reads only files. Winsock must be started before ClosedPort and the connection
// checks run.
class Recorder : public INetEventHandler {
public:
    Recorder() : nSuccess(0), nFail(0), nError(-1), nClosed(0), nBytes(0) { szData[0] = 0; }
    int Initialize() { return 1; }
    int OnConnectSuccess() { ++nSuccess; return 1; }
    int OnConnectFail(int nCode) { ++nFail; nError = nCode; return 1; }
    int OnReceived(const char* pData, int nLen)
    {
        // The strict comparison keeps one byte for the terminator: with 252 bytes held, 3 more fit
        // and 4 do not. A piece that does not fit is still counted in nBytes, which then stays too
        // large for any later piece to be stored after the gap.
        if (nBytes + nLen < static_cast<int>(sizeof(szData))) {
            memcpy(szData + nBytes, pData, static_cast<size_t>(nLen));
            szData[nBytes + nLen] = 0;
        }
        nBytes += nLen;
        return 1;
    }
    int OnClosed(int) { ++nClosed; return 1; }
    // Success counts as an end too, so callers must still look at the separate counters.
    bool Ended() const { return nSuccess + nFail + nClosed > 0; }

    int nSuccess, nFail, nError, nClosed, nBytes;
    char szData[256];
};

// Pumps this thread's messages until done() or about 10 seconds.
template <typename Done>
static bool PumpUntil(Done done)
{
    DWORD dwStart = GetTickCount();
    // The condition is tested before any pumping and again after each pass over the queue, so one
    // that already holds returns at once. The time limit is also tested only between passes.
    while (!done()) {
        if (GetTickCount() - dwStart > 10000) return false;
        MSG msg;
        while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(1);
    }
    return true;
}

static void Finish(INetSocket* pSocket)
{
    pSocket->Disconnect();
    // Release follows even when the 10 seconds run out. The pumping here can still call the
    // Recorder, so it must not have gone out of scope.
    PumpUntil([&] { return pSocket->IsThreadQuit() == 1; });
    pSocket->Release();
}

// Binding with port 0, left by the memset, makes the system pick a free port, and getsockname
// tells which. The socket never listens and is closed again, so a connect there is refused for as
// long as no other program takes the port.
static unsigned short ClosedPort()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int nLen = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen);
    closesocket(s);
    return ntohs(addr.sin_port);
}

// Works on 32-bit x86 only, as it names esp. The value includes this function's own frame, so
// compare it only with another call made from the same function.
static unsigned long StackPointer()
{
    unsigned long ulEsp;
    __asm__ volatile("movl %%esp, %0" : "=r"(ulEsp));
    return ulEsp;
}

static void Exports()
{
    HMODULE hStrand = GetModuleHandleA("Strand.dll");
    Check(hStrand != 0, "Strand.dll is loaded through Strand.lib");
    FARPROC byName = GetProcAddress(hStrand, "CreateObject");
    // MAKEINTRESOURCEA puts the ordinal where the name pointer would be, and GetProcAddress takes
    // such a small value as an ordinal.
    FARPROC byOrdinal = GetProcAddress(hStrand, MAKEINTRESOURCEA(1));
    Check(byName != 0 && byName == byOrdinal, "CreateObject by name is ordinal 1");
    // Holds only if the program takes the address from its import table; a local jump stub would
    // have an address of its own.
    Check(reinterpret_cast<void*>(&CreateObject) == reinterpret_cast<void*>(byName), "the import of CreateObject is the export");
    Check(GetProcAddress(hStrand, "CreateTestObject") == GetProcAddress(hStrand, MAKEINTRESOURCEA(2)),
          "CreateTestObject is ordinal 2");
    Check(CreateTestObject() == 0, "CreateTestObject gives null");
    PFN_STRAND_CREATE_OBJECT pfnCreate = reinterpret_cast<PFN_STRAND_CREATE_OBJECT>(byName);
    INetSocket* pSocket = pfnCreate(OBJTYPE_TCP_CLIENT);
    Check(pSocket != 0 && pSocket->GetObjectType() == OBJTYPE_TCP_CLIENT, "CreateObject through GetProcAddress");
    if (pSocket != 0) pSocket->Release();
}

static void TypeIds()
{
    static const struct {
        unsigned int nType;
        bool bMade;
    } rows[] = {
        {OBJTYPE_TCP_CLIENT, true},  {OBJTYPE_UDP_CLIENT, true},       {OBJTYPE_SOCK5_PROXY, true},
        {0x3000004, false},          {OBJTYPE_HTTP_PROXY, true},        {OBJTYPE_THREAD_UDP_CLIENT, true},
        {0, false},                  {OBJTYPE_HOST_RESOLVER, false},    {0xFFFFFFFFu, false},
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        char szWhat[80];
        INetSocket* pSocket = CreateObject(rows[i].nType);
        sprintf(szWhat, "CreateObject(0x%x) %s", rows[i].nType, rows[i].bMade ? "makes an object" : "gives null");
        Check((pSocket != 0) == rows[i].bMade, szWhat);
        // A null result has been judged by the check above, and there is nothing to query or
        // release.
        if (pSocket == 0) continue;
        sprintf(szWhat, "GetObjectType and Initialize of 0x%x", rows[i].nType);
        Check(pSocket->GetObjectType() == rows[i].nType && pSocket->Initialize() == 1, szWhat);
        pSocket->Release();
    }
}

// Both Connect slots against the echo peer; a slot mix-up reads the address
// as a text pointer (or the reverse) and fails or crashes.
static void EchoBothSlots(unsigned short ushEcho)
{
    for (int nBySlot = 4; nBySlot <= 5; ++nBySlot) {
        char szWhat[80];
        Recorder rec;
        INetSocket* pSocket = CreateObject(OBJTYPE_TCP_CLIENT);
        Check(pSocket->Create(0, &rec) == 1, "Create");
        char szHost[] = "127.0.0.1";
        // The argument type picks the overload: the unsigned long from inet_addr takes the numeric
        // form and the char array takes the text form. nBySlot only chooses between the two calls
        // and labels the messages.
        int nResult = nBySlot == 4 ? pSocket->Connect(inet_addr(szHost), ushEcho) : pSocket->Connect(szHost, ushEcho);
        sprintf(szWhat, "Connect (slot %d) returns 1 and connects", nBySlot);
        Check(nResult == 1 && PumpUntil([&] { return rec.Ended(); }) && rec.nSuccess == 1, szWhat);
        Check(pSocket->Send("ping", 4) == 1, "Send takes 4 bytes");
        sprintf(szWhat, "the echo comes back through slot %d's connection", nBySlot);
        // TCP may deliver the four bytes in several pieces, so the wait goes by the byte count and
        // not by the number of events.
        Check(PumpUntil([&] { return rec.nBytes >= 4; }) && strcmp(rec.szData, "ping") == 0, szWhat);
        Finish(pSocket);
    }
}

static void Codes(unsigned short ushClosed)
{
    Recorder tcp;
    INetSocket* pSocket = CreateObject(OBJTYPE_TCP_CLIENT);
    pSocket->Create(0, &tcp);
    pSocket->Connect(inet_addr("127.0.0.1"), ushClosed);
    Check(PumpUntil([&] { return tcp.Ended(); }) && tcp.nError == NETCLIENT_FAIL_CONNECT,
          "refused TCP connect: NETCLIENT_FAIL_CONNECT");
    Finish(pSocket);

    Recorder udp;
    pSocket = CreateObject(OBJTYPE_UDP_CLIENT);
    pSocket->Create(0, &udp);
    // The cast picks the text overload, which a bare 0 would leave ambiguous. The code is read
    // straight after Connect with no pumping between, so OnConnectFail has to come from inside the
    // call.
    Check(pSocket->Connect(static_cast<char*>(0), 9) == 0 && udp.nError == UDPCLIENT_FAIL_TARGET,
          "UDP Connect without a host: 0 and UDPCLIENT_FAIL_TARGET");
    Finish(pSocket);

    static const struct {
        unsigned int nType;
        int nCode;
    } tunnels[] = {{OBJTYPE_HTTP_PROXY, HTTPPROXY_FAIL_NO_PROXY}, {OBJTYPE_SOCK5_PROXY, SOCK5PROXY_FAIL_NO_PROXY}};
    for (unsigned i = 0; i < 2; ++i) {
        PROXYINFO info;
        // Clears the whole record first, so the fields not set below are zero and not leftover
        // stack bytes.
        memset(&info, 0, sizeof(info));
        strcpy(info.szProxyHost, "127.0.0.1");
        info.ushProxyPort = ushClosed;
        Recorder rec;
        pSocket = CreateObject(tunnels[i].nType);
        Check(pSocket->Create(&info, &rec) == 1, "tunnel Create with the record");
        char szTarget[] = "127.0.0.1";
        pSocket->Connect(szTarget, 80);
        char szWhat[80];
        sprintf(szWhat, "tunnel 0x%x to a closed proxy: code %d", tunnels[i].nType, tunnels[i].nCode);
        // rec is new in each round, so nFail == 1 means exactly one failure for this tunnel.
        Check(PumpUntil([&] { return rec.Ended(); }) && rec.nFail == 1 && rec.nError == tunnels[i].nCode, szWhat);
        Finish(pSocket);
    }
}

// thiscall: the callee pops its arguments. A convention mismatch moves the
// stack by the argument bytes on every call.
static void StackBalance()
{
    INetSocket* pSocket = CreateObject(OBJTYPE_TCP_CLIENT);
    unsigned long ulBefore = StackPointer();
    int nSum = 0;
    for (int i = 0; i < 2000; ++i) {
        nSum += pSocket->Initialize();
        nSum += static_cast<int>(pSocket->GetObjectType() & 1);
        // Two arguments take 8 bytes, so a mismatch here would move the stack by 16,000 bytes over
        // the loop.
        nSum += pSocket->Send("x", 1);  // not connected: 0
    }
    unsigned long ulAfter = StackPointer();
    // Each round adds 1 from Initialize, 1 from the odd type id and 0 from Send, so 2000 rounds
    // give 4000. A wrong return value fails the check as well as a moved stack.
    Check(ulBefore == ulAfter && nSum == 4000, "6000 slot calls leave the stack where it was");
    pSocket->Release();
}

// What Explorer and installers read: the version resource of each binary.
static void VersionResources()
{
    static const char* const apszFiles[] = {"Strand.dll", "Objhost.dll", "Sundry.dll", "strand-nc.exe"};
    for (unsigned i = 0; i < sizeof(apszFiles) / sizeof(apszFiles[0]); ++i) {
        char szWhat[120];
        DWORD dwHandle = 0;
        DWORD dwSize = GetFileVersionInfoSizeA(apszFiles[i], &dwHandle);
        // The size is 0 when no version data is found. The extra byte keeps the request above
        // zero, and the test of dwSize below then skips the other calls.
        char* pInfo = static_cast<char*>(malloc(dwSize + 1));
        VS_FIXEDFILEINFO* pFixed = 0;
        char* pszProduct = 0;
        UINT nLen = 0;
        bool bOk = dwSize != 0 && GetFileVersionInfoA(apszFiles[i], 0, dwSize, pInfo) &&
                   VerQueryValueA(pInfo, "\\", reinterpret_cast<void**>(&pFixed), &nLen) &&
                   VerQueryValueA(pInfo, "\\StringFileInfo\\040904B0\\ProductVersion",
                                  reinterpret_cast<void**>(&pszProduct), &nLen);
        sprintf(szWhat, "%s carries version %s", apszFiles[i], STRAND_VERSION);
        // bOk comes first because both pointers may still be null without it. MAKELONG takes the
        // low word first: version 1.2.3 gives 0x00010002 for major and minor, and 0x00030000 for
        // the patch.
        Check(bOk && pFixed->dwFileVersionMS == MAKELONG(STRAND_VERSION_MINOR, STRAND_VERSION_MAJOR) &&
                  pFixed->dwProductVersionLS == MAKELONG(0, STRAND_VERSION_PATCH) && strcmp(pszProduct, STRAND_VERSION) == 0,
              szWhat);
        // pFixed and pszProduct point into this block, so it can go only after the comparison.
        free(pInfo);
    }
}

int main()
{
    const char* pszEcho = getenv("STRAND_PORT_ECHO_TCP");
    // Returns 2 before any check has run, so a missing setting is not reported as a failed check.
    if (pszEcho == 0) {
        printf("STRAND_PORT_ECHO_TCP is not set\n");
        return 2;
    }
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    Check(LoadLibraryA("Sundry.dll") != 0, "Sundry.dll loads");
    Exports();
    TypeIds();
    EchoBothSlots(static_cast<unsigned short>(atoi(pszEcho)));
    Codes(ClosedPort());
    StackBalance();
    VersionResources();
    WSACleanup();
    return CheckedExit();
}
