/*
 * Calls the host DLLs through exports looked up by name and supplies the tests' fixtures:
 * debug-line capture, temporary log and ini files, a message pump, an event recorder and loopback
 * servers. A wrapper whose DLL or export is absent gives 0 or null or does nothing, so tests also
 * run without the host kit. Captured lines go into one process-wide list, filled by a vectored
 * exception handler on whichever thread prints. The servers run on threads of their own, which
 * their destructors stop and join before the shared state goes.
 */
#include "tests/support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "HostKit.h"
#include "tests/support/Pump.h"

namespace strandtest {

namespace {

HMODULE g_objhost = nullptr;
HMODULE g_sundry = nullptr;
HMODULE g_strand = nullptr;

// F must match the export's real signature and calling convention, since nothing checks it. A null
// module gives a null pointer, which the wrappers test before calling.
template <typename F>
F Export(HMODULE module, const char* name)
{
    return module != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// ---- debug capture ----
CRITICAL_SECTION g_captureCs;
// Null while no DebugCapture is open, and the handler then drops the text. Guarded by g_captureCs.
std::vector<std::string>* g_captured = nullptr;
PVOID g_veh = nullptr;

// OutputDebugStringA raises this exception on the calling thread, with the length (terminator
// included) in the first parameter and the text's address in the second.
LONG CALLBACK OnDebugPrint(PEXCEPTION_POINTERS info)
{
    const EXCEPTION_RECORD* rec = info->ExceptionRecord;
    if (rec->ExceptionCode == DBG_PRINTEXCEPTION_C && rec->NumberParameters >= 2) {
        const char* text = reinterpret_cast<const char*>(rec->ExceptionInformation[1]);
        size_t len = static_cast<size_t>(rec->ExceptionInformation[0]);
        if (text != nullptr && len > 0) {
            EnterCriticalSection(&g_captureCs);
            if (g_captured != nullptr) {
                // strnlen leaves the terminator out: "ab" arrives with length 3 and is stored as 2
                // characters.
                g_captured->emplace_back(text, strnlen(text, len));
            }
            LeaveCriticalSection(&g_captureCs);
        }
    }
    // The search goes on so that a debugger, or OutputDebugStringA's own handler, still gets the
    // exception.
    return EXCEPTION_CONTINUE_SEARCH;
}

// A static object, so the critical section is ready before main runs.
struct CaptureInit {
    CaptureInit() { InitializeCriticalSection(&g_captureCs); }
} g_captureInit;

}  // namespace

void LoadHostKit()
{
    // Both handles then stay null. The Unload test needs this: a reference held here would keep
    // the DLLs loaded after it frees its own.
    if (Env("STRAND_TEST_NO_HOSTKIT") == "1") {
        return;
    }
    g_objhost = LoadLibraryA("Objhost.dll");
    g_sundry = LoadLibraryA("Sundry.dll");
}

HMODULE StrandModule()
{
    if (g_strand == nullptr) {
        g_strand = LoadLibraryA("Strand.dll");
    }
    return g_strand;
}

INetSocket* Create(unsigned type)
{
    auto create = Export<INetSocket*(__cdecl*)(unsigned)>(StrandModule(), "CreateObject");
    return create != nullptr ? create(type) : nullptr;
}

bool HostKitLoaded() { return g_objhost != nullptr && g_sundry != nullptr; }

long LiveBlocks()
{
    // 0 also comes back when Objhost is not loaded, so ask HostKitLoaded first if the difference
    // matters.
    auto f = Export<long(__cdecl*)()>(g_objhost, "ObjhostLiveBlocks");
    return f != nullptr ? f() : 0;
}

long LiveBytes()
{
    auto f = Export<long(__cdecl*)()>(g_objhost, "ObjhostLiveBytes");
    return f != nullptr ? f() : 0;
}

long BadFrees()
{
    auto f = Export<long(__cdecl*)()>(g_objhost, "ObjhostBadFrees");
    return f != nullptr ? f() : 0;
}

long AllocCount()
{
    auto f = Export<long(__cdecl*)()>(g_objhost, "ObjhostAllocCount");
    return f != nullptr ? f() : 0;
}

void FailAllocation(long nth)
{
    auto f = Export<void(__cdecl*)(long)>(g_objhost, "ObjhostFailAllocation");
    if (f != nullptr) f(nth);
}

int SetHostsOverride(const char* text)
{
    auto f = Export<int(__cdecl*)(const char*)>(g_sundry, "SundrySetHostsOverride");
    return f != nullptr ? f(text) : 0;
}

void SetLogFile(const char* path)
{
    auto f = Export<void(__cdecl*)(const char*)>(g_sundry, "SundrySetLogFile");
    if (f != nullptr) f(path);
}

void SetSwitchLevel(const char* name, int level)
{
    auto f = Export<void(__cdecl*)(const char*, int)>(g_sundry, "SundrySetSwitchLevel");
    if (f != nullptr) f(name, level);
}

long Overruns()
{
    auto f = Export<long(__cdecl*)()>(g_objhost, "ObjhostOverruns");
    return f != nullptr ? f() : 0;
}

long LookupCount()
{
    auto f = Export<long(__cdecl*)()>(g_sundry, "SundryLookupCount");
    return f != nullptr ? f() : 0;
}

void ForgetSwitches()
{
    auto f = Export<void(__cdecl*)()>(g_sundry, "SundryForgetSwitches");
    if (f != nullptr) f();
}

LogFile::LogFile()
{
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    // With 0 as its number GetTempFileNameA also creates the empty file, which reserves the name.
    GetTempFileNameA(dir, "slg", 0, name);
    m_path = name;
    SetLogFile(m_path.c_str());
}

LogFile::~LogFile()
{
    // The logger gets a null path before the delete, because DeleteFileA fails on a file still
    // open elsewhere without delete sharing.
    SetLogFile(nullptr);
    DeleteFileA(m_path.c_str());
}

std::string LogFile::Text() const
{
    // Opened afresh on each call, so the text includes what was written since the last one. Binary
    // mode leaves a "\r\n" as it is, and Lines then keeps the "\r" at a line's end.
    std::ifstream in(m_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> LogFile::Lines() const
{
    std::istringstream in(Text());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void ResetBadFrees()
{
    auto f = Export<void(__cdecl*)()>(g_objhost, "ObjhostResetCounts");
    if (f != nullptr) f();
}

// ---- debug capture ----
DebugCapture::DebugCapture()
{
    EnterCriticalSection(&g_captureCs);
    // There is one list for the process: a new capture discards the lines of an earlier one, and
    // the end of either object stops the capture for both.
    delete g_captured;
    g_captured = new std::vector<std::string>;
    LeaveCriticalSection(&g_captureCs);
    // Registered once, at the front of the handler chain, and left in place; later captures only
    // swap the list.
    if (g_veh == nullptr) {
        g_veh = AddVectoredExceptionHandler(1, OnDebugPrint);
    }
}

DebugCapture::~DebugCapture()
{
    EnterCriticalSection(&g_captureCs);
    delete g_captured;
    g_captured = nullptr;
    LeaveCriticalSection(&g_captureCs);
}

std::vector<std::string> DebugCapture::Lines() const
{
    EnterCriticalSection(&g_captureCs);
    // Copied under the lock, so the caller can walk the lines while other threads go on printing.
    std::vector<std::string> copy = g_captured != nullptr ? *g_captured : std::vector<std::string>();
    LeaveCriticalSection(&g_captureCs);
    return copy;
}

bool DebugCapture::Contains(const std::string& text) const { return Count(text) > 0; }

size_t DebugCapture::Count(const std::string& text) const
{
    size_t n = 0;
    for (const auto& line : Lines()) {
        // Counts lines, not occurrences: "open 1, open 2" adds 1 for "open".
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

void DebugCapture::Clear()
{
    EnterCriticalSection(&g_captureCs);
    if (g_captured != nullptr) g_captured->clear();
    LeaveCriticalSection(&g_captureCs);
}

// ---- debug ini ----
std::string DebugIni::Path()
{
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string dir(exe);
    // Keeps the backslash: in "C:\t\a.exe" the last one is at index 4, so 5 characters remain,
    // "C:\t\".
    dir.resize(dir.rfind('\\') + 1);
    return dir + "Config\\Original\\MarlinDebug.ini";
}

DebugIni::DebugIni(const std::string& content)
{
    std::string path = Path();
    std::string dir = path.substr(0, path.rfind('\\'));
    // CreateDirectoryA makes one level at a time, so Config comes before Config\Original. A
    // failure because the directory exists does not matter.
    CreateDirectoryA(dir.substr(0, dir.rfind('\\')).c_str(), nullptr);
    CreateDirectoryA(dir.c_str(), nullptr);
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    // The system keeps the last ini it read and may answer from it: the
    // documented flush (all three texts null) makes the next read see this one.
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
}

DebugIni::~DebugIni()
{
    DeleteFileA(Path().c_str());
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, Path().c_str());
}

// ---- pump ----
void PumpFor(DWORD ms) { PumpWhileNot(nullptr, nullptr, ms); }

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs)
{
    // PumpWhileNot takes a plain function pointer, so the lambda captures nothing and the
    // std::function travels as its argument. The pointer stays valid because the pump returns
    // before done goes out of scope.
    auto check = [](void* pDone) { return (*static_cast<const std::function<bool()>*>(pDone))(); };
    return PumpWhileNot(check, const_cast<std::function<bool()>*>(&done), timeoutMs);
}

// ---- recording handler ----
RecordingHandler::RecordingHandler() { InitializeCriticalSection(&m_cs); }
RecordingHandler::~RecordingHandler() { DeleteCriticalSection(&m_cs); }

void RecordingHandler::Record(Event::Kind kind, int value)
{
    // The thread id is taken here, on the thread that made the callback; tests compare it with the
    // creating thread's.
    Event ev{kind, value, GetCurrentThreadId()};
    EnterCriticalSection(&m_cs);
    m_events.push_back(ev);
    LeaveCriticalSection(&m_cs);
    // Runs outside the lock and on a local copy, so it may take its time or cause further events
    // without holding up other threads that record or read.
    if (after) after(ev);
}

int RecordingHandler::OnConnectSuccess() { Record(Event::Success, 0); return 1; }
int RecordingHandler::OnConnectFail(int nError) { Record(Event::Fail, nError); return 1; }
int RecordingHandler::OnClosed(int nReason) { Record(Event::Closed, nReason); return 1; }
int RecordingHandler::OnReceived(const char* pData, int nLen)
{
    EnterCriticalSection(&m_cs);
    // The bytes go in before the event, so whoever sees a Received event finds its data already
    // there.
    m_data.append(pData, static_cast<size_t>(nLen));
    LeaveCriticalSection(&m_cs);
    Record(Event::Received, nLen);
    return 1;
}

int RecordingHandler::Count(Event::Kind kind) const
{
    EnterCriticalSection(&m_cs);
    int n = 0;
    for (const auto& e : m_events) n += e.kind == kind;
    LeaveCriticalSection(&m_cs);
    return n;
}

std::string RecordingHandler::Received() const
{
    EnterCriticalSection(&m_cs);
    std::string copy = m_data;
    LeaveCriticalSection(&m_cs);
    return copy;
}

std::vector<Event> RecordingHandler::Events() const
{
    EnterCriticalSection(&m_cs);
    auto copy = m_events;
    LeaveCriticalSection(&m_cs);
    return copy;
}

// ---- servers ----
namespace {

struct WinsockForTests {
    WinsockForTests() { WSADATA d; WSAStartup(0x0202, &d); }
    ~WinsockForTests() { WSACleanup(); }
};

// Allocated by AcceptThread for each connection and deleted by ConnThread.
struct ConnArg {
    TcpServer* server;
    SOCKET s;
};

}  // namespace

TcpServer::TcpServer(Mode mode, std::string greeting) : m_mode(mode), m_greeting(std::move(greeting))
{
    InitializeCriticalSection(&m_cs);
    WSADATA d;
    WSAStartup(0x0202, &d);
    m_listen = ListenLoopback(SOCK_STREAM, &m_port);
    // Started last, because the thread uses m_listen and m_cs at once.
    m_thread = CreateThread(nullptr, 0, AcceptThread, this, 0, nullptr);
}

TcpServer::~TcpServer()
{
    // The accept thread looks at m_stop between short waits: a close from
    // this thread does not end a blocked accept reliably under Wine, and
    // the handle value may already be another socket's.
    m_stop = true;
    // Once this thread has ended, neither m_conns nor m_sockets can grow.
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    closesocket(m_listen);
    EnterCriticalSection(&m_cs);
    // Shutting the sockets down wakes connection threads blocked in recv or send. The lock is
    // released before the waits below, since those threads may need it to finish.
    for (SOCKET s : m_sockets) shutdown(s, SD_BOTH);
    LeaveCriticalSection(&m_cs);
    for (HANDLE h : m_conns) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    // Closed only after the connection threads have ended, so no handle value is reused while one
    // of them still works with it.
    for (SOCKET s : m_sockets) closesocket(s);
    DeleteCriticalSection(&m_cs);
    WSACleanup();
}

std::string TcpServer::Received() const
{
    EnterCriticalSection(const_cast<CRITICAL_SECTION*>(&m_cs));
    std::string copy = m_received;
    LeaveCriticalSection(const_cast<CRITICAL_SECTION*>(&m_cs));
    return copy;
}

DWORD WINAPI TcpServer::AcceptThread(LPVOID arg)
{
    auto* self = static_cast<TcpServer*>(arg);
    while (!self->m_stop) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(self->m_listen, &set);
        // 20000 microseconds: the loop looks at m_stop about every 20 ms when nobody connects.
        timeval tv{0, 20000};
        if (select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
        SOCKET s = accept(self->m_listen, nullptr, nullptr);
        if (s == INVALID_SOCKET) break;
        ++self->m_accepted;
        EnterCriticalSection(&self->m_cs);
        // Listed under the lock before the connection's thread starts, so an AcceptAndReset
        // connection finds its entry to blank.
        self->m_sockets.push_back(s);
        self->m_conns.push_back(CreateThread(nullptr, 0, ConnThread, new ConnArg{self, s}, 0, nullptr));
        LeaveCriticalSection(&self->m_cs);
    }
    return 0;
}

DWORD WINAPI TcpServer::ConnThread(LPVOID arg)
{
    auto* a = static_cast<ConnArg*>(arg);
    a->server->Serve(a->s);
    delete a;
    return 0;
}

void TcpServer::Serve(SOCKET s)
{
    if (!m_greeting.empty()) send(s, m_greeting.data(), static_cast<int>(m_greeting.size()), 0);
    switch (m_mode) {
    case SendThenClose:
        shutdown(s, SD_SEND);
        return;
    case AcceptAndReset: {
        // Lingering for zero seconds makes closesocket abort the connection with a reset instead
        // of ending it in order.
        linger l{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof(l));
        closesocket(s);
        EnterCriticalSection(&m_cs);
        // The entry is blanked because the system may give the same handle value to another
        // socket, which the destructor would then shut down and close.
        for (auto& k : m_sockets) if (k == s) k = INVALID_SOCKET;
        LeaveCriticalSection(&m_cs);
        return;
    }
    case Silent:
    case Echo:
    case Sink: {
        char buf[16384];
        for (;;) {
            int n = recv(s, buf, sizeof(buf), 0);
            if (n <= 0) break;
            // Silent still reads, so the peer's sends do not stall on a full window, but nothing
            // is kept for Received.
            if (m_mode == Silent) continue;
            EnterCriticalSection(&m_cs);
            m_received.append(buf, static_cast<size_t>(n));
            LeaveCriticalSection(&m_cs);
            if (m_mode == Echo) {
                int off = 0;
                while (off < n) {
                    // send may take only part: with n at 1000 and 600 taken, the next round offers
                    // the remaining 400.
                    int k = send(s, buf + off, n - off, 0);
                    if (k <= 0) return;
                    off += k;
                }
            }
        }
        shutdown(s, SD_SEND);
        return;
    }
    }
}

UdpEchoServer::UdpEchoServer()
{
    WSADATA d;
    WSAStartup(0x0202, &d);
    m_sock = ListenLoopback(SOCK_DGRAM, &m_port);
    m_thread = CreateThread(nullptr, 0, Loop, this, 0, nullptr);
}

UdpEchoServer::~UdpEchoServer()
{
    // Set before the close, which is what wakes the blocked recvfrom; Loop then reads the failure
    // as the end.
    m_stop = true;
    closesocket(m_sock);
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    WSACleanup();
}

DWORD WINAPI UdpEchoServer::Loop(LPVOID arg)
{
    auto* self = static_cast<UdpEchoServer*>(arg);
    static char buf[65536];
    for (;;) {
        sockaddr_in from{};
        int len = sizeof(from);
        int n = recvfrom(self->m_sock, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            if (self->m_stop) break;
            // Other failures are passed over: on Windows, an echo sent to a port that has since
            // closed can make a later recvfrom fail while the socket stays usable.
            continue;
        }
        self->m_last = from;
        // Raised after m_last is filled, so SendFromOther does not use an address before the first
        // datagram has come.
        self->m_haveLast = true;
        ++self->m_count;
        sendto(self->m_sock, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    return 0;
}

bool UdpEchoServer::SendFromOther(const std::string& data)
{
    if (!m_haveLast) return false;
    // The unbound socket gets a port of its own when it sends, so the receiver sees a source other
    // than the server's port.
    SOCKET other = socket(AF_INET, SOCK_DGRAM, 0);
    int n = sendto(other, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&m_last), sizeof(m_last));
    closesocket(other);
    return n == static_cast<int>(data.size());
}

USHORT ClosedPort()
{
    // The tree's own closed port, below the ephemeral range, when the rig
    // gives one; else a port just closed here.
    if (const char* pszClosed = getenv("STRAND_PORT_CLOSED")) {
        const int nPort = atoi(pszClosed);
        // Text that is no number gives 0 and, like 70000, falls through to the port made below.
        if (nPort > 0 && nPort < 65536) return static_cast<USHORT>(nPort);
    }
    WinsockForTests ws;
    USHORT port = 0;
    SOCKET s = ListenLoopback(SOCK_STREAM, &port);
    closesocket(s);
    return port;
}

ULONG Loopback() { return htonl(INADDR_LOOPBACK); }

std::string Env(const char* name, const char* fallback)
{
    const char* v = getenv(name);
    return v != nullptr ? v : fallback;
}

std::string RandomBytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // The same seed gives the same bytes, so a test can make its expected data again. Seed 0
    // starts x at 1, as a zero state would stay zero; the first round gives 0x42021 and the byte
    // 0x21.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        s[i] = static_cast<char>(x & 0xFF);
    }
    return s;
}

void LoadHostKit();
void ResetBadFrees();

}  // namespace strandtest
