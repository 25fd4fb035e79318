// strand-nc: a netcat on top of Strand. Relays standard input to a Strand
// socket object and what it receives to standard output, byte for byte,
// pumping the object's window messages on the main thread.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "module/NetInterfaces.h"
#include "module/ProxyInfo.h"

namespace {

// Exit statuses, one per way a session can end.
enum {
    EXIT_CLOSED = 0,       // the peer closed, or -q passed after end of input
    EXIT_LOST = 1,         // a send failed or standard output went away
    EXIT_USAGE = 2,        // bad command line
    EXIT_CONNECT = 3,      // the connection could not be made
    EXIT_NOT_BUILT = 4,    // this Strand.dll makes no object of that kind
    EXIT_LOAD = 5,         // Strand.dll or its host kit could not be loaded or created
};

const char kUsage[] =
    "usage: strand-nc [options] HOST PORT\n"
    "\n"
    "Connects to HOST PORT through a Strand socket object and relays standard\n"
    "input to it and what it receives to standard output, unchanged (binary).\n"
    "At the end of input it stops sending and goes on relaying until the peer\n"
    "closes, as nc does; usable as an ssh ProxyCommand.\n"
    "\n"
    "options:\n"
    "  --type tcp|udp|audp   object kind: TCP client (default), threaded UDP\n"
    "                        client, or asynchronous UDP client\n"
    "  --http-proxy HOST:PORT  go through an HTTP proxy (CONNECT tunnel)\n"
    "  --socks5 HOST:PORT      go through a SOCKS5 proxy\n"
    "  --user U              proxy user name\n"
    "  --password P          proxy password (or set STRAND_NC_PASSWORD)\n"
    "  --domain D            Windows domain for NTLM at an HTTP proxy\n"
    "  -q SECONDS            quit SECONDS after the end of input (0: at once)\n"
    "                        instead of waiting for the peer to close; UDP\n"
    "                        never closes, so use it there\n"
    "  --help                this text\n"
    "\n"
    "exit status: 0 closed by the peer (or -q), 1 send or output failed,\n"
    "2 usage, 3 connect failed, 4 kind not built into Strand.dll,\n"
    "5 Strand.dll or its host kit not loadable.\n"
    "Objhost.dll, Sundry.dll and Strand.dll are loaded from this program's folder.\n";

struct Options {
    unsigned nType = OBJTYPE_TCP_CLIENT;
    const char* pszKind = "tcp";
    std::string strProxyHost;
    USHORT ushProxyPort = 0;
    std::string strUser, strPassword, strDomain;
    std::string strHost;
    USHORT ushPort = 0;
    int nQuitSeconds = -1;  // -1: wait for the peer to close
};

void Say(const char* pszFormat, ...)
{
    char szLine[512];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(szLine, sizeof(szLine), pszFormat, args);
    va_end(args);
    fprintf(stderr, "strand-nc: %s\n", szLine);
    fflush(stderr);
}

bool ParsePort(const char* pszText, USHORT* pPort)
{
    char* pEnd = nullptr;
    long n = strtol(pszText, &pEnd, 10);
    if (pEnd == pszText || *pEnd != '\0' || n < 1 || n > 65535) return false;
    *pPort = static_cast<USHORT>(n);
    return true;
}

bool ParseHostPort(const char* pszText, std::string* pHost, USHORT* pPort)
{
    const char* pColon = strrchr(pszText, ':');
    if (pColon == nullptr || pColon == pszText) return false;
    *pHost = std::string(pszText, pColon);
    return ParsePort(pColon + 1, pPort);
}

// 0 when the options are good, else the usage status after its message.
int ParseOptions(int argc, char** argv, Options* pOpt)
{
    int nPositional = 0;
    bool bHttp = false, bSocks = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* pszName) -> const char* {
            if (i + 1 >= argc) {
                Say("%s needs a value", pszName);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            fflush(stdout);
            exit(EXIT_CLOSED);
        } else if (arg == "--type") {
            const char* v = value("--type");
            if (v == nullptr) return EXIT_USAGE;
            std::string kind = v;
            if (kind == "tcp") {
                pOpt->nType = OBJTYPE_TCP_CLIENT;
            } else if (kind == "udp") {
                pOpt->nType = OBJTYPE_THREAD_UDP_CLIENT;
            } else if (kind == "audp") {
                pOpt->nType = OBJTYPE_UDP_CLIENT;
            } else {
                Say("unknown --type '%s' (tcp, udp or audp)", v);
                return EXIT_USAGE;
            }
            pOpt->pszKind = v;
        } else if (arg == "--http-proxy" || arg == "--socks5") {
            const char* v = value(arg.c_str());
            if (v == nullptr) return EXIT_USAGE;
            if (!ParseHostPort(v, &pOpt->strProxyHost, &pOpt->ushProxyPort)) {
                Say("%s wants HOST:PORT, not '%s'", arg.c_str(), v);
                return EXIT_USAGE;
            }
            (arg == "--socks5" ? bSocks : bHttp) = true;
        } else if (arg == "--user" || arg == "--password" || arg == "--domain") {
            const char* v = value(arg.c_str());
            if (v == nullptr) return EXIT_USAGE;
            (arg == "--user" ? pOpt->strUser : arg == "--password" ? pOpt->strPassword : pOpt->strDomain) = v;
        } else if (arg == "-q") {
            const char* v = value("-q");
            if (v == nullptr) return EXIT_USAGE;
            char* pEnd = nullptr;
            long n = strtol(v, &pEnd, 10);
            if (pEnd == v || *pEnd != '\0' || n < 0 || n > 86400) {
                Say("-q wants a number of seconds, not '%s'", v);
                return EXIT_USAGE;
            }
            pOpt->nQuitSeconds = static_cast<int>(n);
        } else if (arg.size() > 1 && arg[0] == '-') {
            Say("unknown option '%s' (see --help)", arg.c_str());
            return EXIT_USAGE;
        } else if (nPositional == 0) {
            pOpt->strHost = arg;
            ++nPositional;
        } else if (nPositional == 1) {
            if (!ParsePort(argv[i], &pOpt->ushPort)) {
                Say("bad port '%s'", argv[i]);
                return EXIT_USAGE;
            }
            ++nPositional;
        } else {
            Say("too many arguments (see --help)");
            return EXIT_USAGE;
        }
    }
    if (nPositional != 2) {
        fputs(kUsage, stderr);
        return EXIT_USAGE;
    }
    if (bHttp && bSocks) {
        Say("--http-proxy and --socks5 exclude each other");
        return EXIT_USAGE;
    }
    if ((bHttp || bSocks) && pOpt->nType != OBJTYPE_TCP_CLIENT) {
        Say("a proxy tunnel carries TCP only; drop --type %s", pOpt->pszKind);
        return EXIT_USAGE;
    }
    if (bHttp) {
        pOpt->nType = OBJTYPE_HTTP_PROXY;
        pOpt->pszKind = "http tunnel";
    } else if (bSocks) {
        pOpt->nType = OBJTYPE_SOCK5_PROXY;
        pOpt->pszKind = "socks5 tunnel";
    }
    if (pOpt->strPassword.empty()) {
        const char* pszEnv = getenv("STRAND_NC_PASSWORD");
        if (pszEnv != nullptr) pOpt->strPassword = pszEnv;
    }
    // The record's fields hold their NUL inside: longer texts would be cut.
    if (pOpt->strProxyHost.size() > 31) {
        Say("proxy host name longer than 31 characters");
        return EXIT_USAGE;
    }
    if (pOpt->strUser.size() > 259 || pOpt->strPassword.size() > 259 || pOpt->strDomain.size() > 259) {
        Say("user name, password and domain take at most 259 characters each");
        return EXIT_USAGE;
    }
    if (pOpt->strHost.size() > 259) {
        Say("host name longer than 259 characters");
        return EXIT_USAGE;
    }
    return 0;
}

// ---- standard input on a thread of its own, in bounded chunks ----

const DWORD kChunk = 65536;
const DWORD kDatagram = 8192;  // a UDP object sends each chunk as one datagram
const LONG kQueueSlots = 8;

struct InputQueue {
    CRITICAL_SECTION cs;
    std::deque<std::string> chunks;
    bool bEnd = false;
    HANDLE hReady;  // auto-reset: something was queued or the input ended
    HANDLE hSlots;  // semaphore: how many chunks the reader may still queue
    DWORD nChunk = kChunk;
};

DWORD WINAPI ReadInput(LPVOID pParam)
{
    auto* q = static_cast<InputQueue*>(pParam);
    HANDLE hIn = GetStdHandle(STD_INPUT_HANDLE);
    std::string buffer(q->nChunk, '\0');
    for (;;) {
        WaitForSingleObject(q->hSlots, INFINITE);
        DWORD nRead = 0;
        BOOL bOk = hIn != INVALID_HANDLE_VALUE && hIn != nullptr && ReadFile(hIn, &buffer[0], q->nChunk, &nRead, nullptr);
        EnterCriticalSection(&q->cs);
        if (!bOk || nRead == 0) {
            q->bEnd = true;
        } else {
            q->chunks.emplace_back(buffer.data(), nRead);
        }
        bool bEnd = q->bEnd;
        LeaveCriticalSection(&q->cs);
        SetEvent(q->hReady);
        if (bEnd) return 0;
    }
}

// ---- the object's events ----

class Session : public INetEventHandler {
public:
    explicit Session(HANDLE hWake) : m_hWake(hWake) {}
    int Initialize() override { return 1; }
    int OnConnectSuccess() override
    {
        m_bConnected = true;
        SetEvent(m_hWake);
        return 1;
    }
    // May arrive on the resolver's thread (a failed lookup).
    int OnConnectFail(int nError) override
    {
        m_nFailCode = nError;
        m_bFailed = true;
        SetEvent(m_hWake);
        return 1;
    }
    int OnReceived(const char* pData, int nLen) override
    {
        m_nReceived += static_cast<unsigned long long>(nLen);
        HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
        while (nLen > 0 && !m_bOutputGone) {
            DWORD nWritten = 0;
            if (!WriteFile(hOut, pData, static_cast<DWORD>(nLen), &nWritten, nullptr) || nWritten == 0) {
                m_bOutputGone = true;
                SetEvent(m_hWake);
                break;
            }
            pData += nWritten;
            nLen -= static_cast<int>(nWritten);
        }
        return 1;
    }
    int OnClosed(int nReason) override
    {
        m_bClosed = true;
        SetEvent(m_hWake);
        return 1;
    }

    HANDLE m_hWake;
    std::atomic<bool> m_bConnected{false}, m_bFailed{false}, m_bClosed{false}, m_bOutputGone{false};
    std::atomic<int> m_nFailCode{0};
    unsigned long long m_nReceived = 0;
};

void PumpMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Ends the object as a host must: Disconnect, wait for the worker, Release.
void EndObject(INetSocket* pSocket)
{
    pSocket->Disconnect();
    DWORD nStart = GetTickCount();
    while (pSocket->IsThreadQuit() != 1 && GetTickCount() - nStart < 10000) {
        PumpMessages();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    pSocket->Release();
}

std::string ProgramDir()
{
    char szPath[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string dir(szPath, n);
    size_t nSlash = dir.find_last_of("\\/");
    return nSlash == std::string::npos ? std::string() : dir.substr(0, nSlash + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (int nStatus = ParseOptions(argc, argv, &opt)) return nStatus;

    // The host kit first, from our own folder, so that Strand finds it loaded.
    const std::string dir = ProgramDir();
    for (const char* pszLib : {"Objhost.dll", "Sundry.dll"}) {
        if (LoadLibraryA((dir + pszLib).c_str()) == nullptr) {
            Say("cannot load %s%s (error %lu)", dir.c_str(), pszLib, GetLastError());
            return EXIT_LOAD;
        }
    }
    HMODULE hStrand = LoadLibraryA((dir + "Strand.dll").c_str());
    auto pfnCreate = hStrand != nullptr ? reinterpret_cast<INetSocket*(__cdecl*)(unsigned)>(
                                              reinterpret_cast<void*>(GetProcAddress(hStrand, "CreateObject")))
                                        : nullptr;
    if (pfnCreate == nullptr) {
        Say("cannot load %sStrand.dll or its CreateObject (error %lu)", dir.c_str(), GetLastError());
        return EXIT_LOAD;
    }
    INetSocket* pSocket = pfnCreate(opt.nType);
    if (pSocket == nullptr) {
        Say("this Strand.dll makes no %s object (type 0x%X): that kind is not built yet", opt.pszKind, opt.nType);
        return EXIT_NOT_BUILT;
    }

    HANDLE hWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Session session(hWake);
    PROXYINFO info;
    memset(&info, 0, sizeof(info));
    PROXYINFO* pInfo = nullptr;
    if (!opt.strProxyHost.empty()) {
        strcpy(info.szProxyHost, opt.strProxyHost.c_str());
        info.ushProxyPort = opt.ushProxyPort;
        strcpy(info.szUserName, opt.strUser.c_str());
        strcpy(info.szPassword, opt.strPassword.c_str());
        strcpy(info.szDomain, opt.strDomain.c_str());
        pInfo = &info;
    }
    int nCreated = pSocket->Create(pInfo, &session);
    // The tunnel keeps its own copy; ours need not hold the password longer.
    SecureZeroMemory(&info, sizeof(info));
    SecureZeroMemory(&opt.strPassword[0], opt.strPassword.size());
    if (!nCreated) {
        Say("the %s object refused Create", opt.pszKind);
        pSocket->Release();
        return EXIT_LOAD;
    }
    char szHost[260];
    strcpy(szHost, opt.strHost.c_str());
    if (!pSocket->Connect(szHost, opt.ushPort)) {
        Say("cannot connect to %s:%u: the %s object refused the connect", szHost, opt.ushPort, opt.pszKind);
        EndObject(pSocket);
        return EXIT_CONNECT;
    }

    setvbuf(stdout, nullptr, _IONBF, 0);
    InputQueue input;
    InitializeCriticalSection(&input.cs);
    input.hReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    input.hSlots = CreateSemaphoreA(nullptr, kQueueSlots, kQueueSlots, nullptr);
    input.nChunk = opt.nType == OBJTYPE_TCP_CLIENT || opt.nType == OBJTYPE_HTTP_PROXY || opt.nType == OBJTYPE_SOCK5_PROXY
                       ? kChunk
                       : kDatagram;
    HANDLE hReader = CreateThread(nullptr, 0, ReadInput, &input, 0, nullptr);

    unsigned long long nSent = 0;
    bool bInputEnded = false;
    DWORD nInputEndTick = 0;
    int nStatus = EXIT_CLOSED;
    HANDLE waits[2] = {hWake, input.hReady};
    for (;;) {
        PumpMessages();
        if (session.m_bFailed) {
            Say("cannot connect to %s:%u (error %d)", szHost, opt.ushPort, session.m_nFailCode.load());
            nStatus = EXIT_CONNECT;
            break;
        }
        if (session.m_bClosed) {
            Say("connection to %s:%u closed by the peer (%llu bytes sent, %llu received)", szHost, opt.ushPort, nSent,
                session.m_nReceived);
            break;
        }
        if (session.m_bOutputGone) {
            Say("standard output closed");
            nStatus = EXIT_LOST;
            break;
        }
        if (session.m_bConnected && !bInputEnded) {
            // Input waits in the queue until the connection is up.
            for (;;) {
                std::string chunk;
                bool bHave = false;
                EnterCriticalSection(&input.cs);
                if (!input.chunks.empty()) {
                    chunk.swap(input.chunks.front());
                    input.chunks.pop_front();
                    bHave = true;
                } else if (input.bEnd) {
                    bInputEnded = true;
                    nInputEndTick = GetTickCount();
                }
                LeaveCriticalSection(&input.cs);
                if (!bHave) break;
                ReleaseSemaphore(input.hSlots, 1, nullptr);
                if (!pSocket->Send(chunk.data(), static_cast<int>(chunk.size()))) {
                    Say("sending to %s:%u failed after %llu bytes", szHost, opt.ushPort, nSent);
                    nStatus = EXIT_LOST;
                    break;
                }
                nSent += chunk.size();
                PumpMessages();  // what came back meanwhile goes out now
            }
            if (nStatus != EXIT_CLOSED) break;
        }
        DWORD nTimeout = INFINITE;
        if (bInputEnded && opt.nQuitSeconds >= 0) {
            DWORD nQuiet = GetTickCount() - nInputEndTick;
            DWORD nLimit = static_cast<DWORD>(opt.nQuitSeconds) * 1000;
            if (nQuiet >= nLimit) {  // -q: as nc, that long after the end of input
                Say("quit %d s after end of input (%llu bytes sent, %llu received)", opt.nQuitSeconds, nSent,
                    session.m_nReceived);
                break;
            }
            nTimeout = nLimit - nQuiet;
        }
        MsgWaitForMultipleObjects(bInputEnded ? 1 : 2, waits, FALSE, nTimeout, QS_ALLINPUT);
    }

    EndObject(pSocket);
    fflush(stdout);
    // The reader may sit in a blocking read of the input; the process ends it.
    CloseHandle(hReader);
    ExitProcess(static_cast<UINT>(nStatus));
}
