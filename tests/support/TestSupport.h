// Shared rig of the Win32 tests: the host kit, debug-line capture, the debug
// ini, message pumping, a recording event handler and loopback servers.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "module/NetInterfaces.h"
#include "tests/support/Loopback.h"

namespace strandtest {

// ---- host kit (loaded by main unless STRAND_TEST_NO_HOSTKIT=1) ----
bool HostKitLoaded();
long LiveBlocks();
long LiveBytes();  // bytes in the live blocks
long BadFrees();
void FailAllocation(long nth);  // 0 turns it off
long Overruns();     // frees of blocks written past their end
long LookupCount();  // resolver answers since load
// Drops the logger's attached switches: their owners are gone after a test.
void ForgetSwitches();
long AllocCount();
// Sundry's exports, looked up at run time.
int SetHostsOverride(const char* text);
void SetLogFile(const char* path);
void SetSwitchLevel(const char* name, int level);

// The Sundry logger writing to a temporary file of the test's, for its life.
class LogFile {
public:
    LogFile();
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    std::string Text() const;
    std::vector<std::string> Lines() const;

private:
    std::string m_path;
};

// ---- Strand.dll, loaded as a host loads it ----
HMODULE StrandModule();
INetSocket* Create(unsigned type);  // CreateObject of Strand.dll

// ---- debug lines written with OutputDebugStringA, from any thread ----
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& text) const;
    size_t Count(const std::string& text) const;
    void Clear();
};

// ---- the debug ini beside the executable (ctest lock "debug_ini") ----
class DebugIni {
public:
    // e.g. "[TCPCLIENT]\nShowTraceInfo=1\n"
    explicit DebugIni(const std::string& content);
    ~DebugIni();
    static std::string Path();
};

// ---- message pump of the test's thread ----
void PumpFor(DWORD ms);
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 10000);

// ---- an INetEventHandler that records what it hears ----
struct Event {
    enum Kind { Success, Fail, Received, Closed } kind;
    int value;
    DWORD threadId;
};

class RecordingHandler : public INetEventHandler {
public:
    RecordingHandler();
    ~RecordingHandler();
    int Initialize() override { return 1; }
    int OnConnectSuccess() override;
    int OnConnectFail(int nError) override;
    int OnReceived(const char* pData, int nLen) override;
    int OnClosed(int nReason) override;

    int Count(Event::Kind kind) const;
    std::string Received() const;
    std::vector<Event> Events() const;
    // Called after each event is recorded, e.g. to release the object.
    std::function<void(const Event&)> after;

private:
    mutable CRITICAL_SECTION m_cs;
    void Record(Event::Kind kind, int value);
    std::vector<Event> m_events;
    std::string m_data;
};

// ---- loopback peers started by the test itself ----
// ListenLoopback (tests/support/Loopback.h) gives a bound loopback socket.

class TcpServer {
public:
    enum Mode { Echo, SendThenClose, AcceptAndReset, Silent, Sink };
    explicit TcpServer(Mode mode, std::string greeting = "");
    ~TcpServer();
    USHORT Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }
    std::string Received() const;  // what Sink and Echo connections received, in order

private:
    static DWORD WINAPI AcceptThread(LPVOID);
    static DWORD WINAPI ConnThread(LPVOID);
    void Serve(SOCKET s);
    Mode m_mode;
    std::string m_greeting;
    SOCKET m_listen = INVALID_SOCKET;
    USHORT m_port = 0;
    HANDLE m_thread = nullptr;
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_stop{false};
    std::vector<HANDLE> m_conns;
    std::vector<SOCKET> m_sockets;
    CRITICAL_SECTION m_cs;
    std::string m_received;
};

class UdpEchoServer {
public:
    UdpEchoServer();
    ~UdpEchoServer();
    USHORT Port() const { return m_port; }
    // Sends a datagram to the last sender from a second socket.
    bool SendFromOther(const std::string& data);
    int Datagrams() const { return m_count.load(); }

private:
    static DWORD WINAPI Loop(LPVOID);
    SOCKET m_sock = INVALID_SOCKET;
    USHORT m_port = 0;
    HANDLE m_thread = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    sockaddr_in m_last{};
    std::atomic<bool> m_haveLast{false};
};

// A loopback port with nothing listening on it.
USHORT ClosedPort();
ULONG Loopback();  // 127.0.0.1 in network byte order
std::string Env(const char* name, const char* fallback = "");
std::string RandomBytes(size_t n, unsigned seed);

}  // namespace strandtest
