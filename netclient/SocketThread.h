// The worker engine of a CNetClient: one worker thread per connect attempt,
// every outcome posted to the owner's event window as a SocketEventBlock.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <vector>

class CNetClient;

// What the engine and its workers share. A worker may outlive the engine
// (the owner deletes it without waiting), so each holds a reference.
struct CSocketThreadState {
    std::atomic<LONG> nRefs{1};
    std::atomic<SOCKET> hSocket{INVALID_SOCKET};
    std::atomic<LONG> bExit{0};
    std::atomic<CNetClient*> pOwner{nullptr};
    sockaddr_in addrPeer{};
    int nMode = 1;
    // Workers started and not yet ended, earlier attempts' included.
    std::atomic<LONG> nRunning{0};
    // Each worker holds a reference to the module it runs in, so that a
    // host freeing the library right after Release never unmaps its code.
    HMODULE hModule = nullptr;
    // Held while Send uses hSocket and while a worker retires it, so that a
    // Send never reaches a handle value the worker has closed (and Windows
    // may already have handed to a new socket).
    CRITICAL_SECTION csSocket;
    // Held while a worker posts and while the engine's destructor forgets
    // its owner: once the engine is gone nothing more reaches the window,
    // so the owner's drain before DestroyWindow sees every block.
    CRITICAL_SECTION csOwner;
    // Each running worker's wake socket: Stop sends it one datagram so the
    // worker sees the exit flag at once instead of by polling.
    struct Wake {
        SOCKET hSocket;
        sockaddr_in addr;
    };
    std::vector<Wake> wakes;

    CSocketThreadState()
    {
        InitializeCriticalSection(&csSocket);
        InitializeCriticalSection(&csOwner);
    }
    ~CSocketThreadState()
    {
        DeleteCriticalSection(&csOwner);
        DeleteCriticalSection(&csSocket);
    }
    void AddRef() { ++nRefs; }
    void ReleaseRef()
    {
        if (--nRefs == 0) {
            delete this;
        }
    }
};

// The start block of one worker: four 32-bit words from the MemoryFactory.
struct SOCKET_THREAD_PARAM {
    CSocketThreadState* pSocketThread;
    HWND hNotifyWnd;
    ULONG ulHostIP;
    ULONG nPort;
};

class CSocketThread {
public:
    explicit CSocketThread(int nMode);
    virtual ~CSocketThread();

    void SetOwner(CNetClient* pOwner, HWND hNotifyWnd);
    int Start(ULONG ulHostIP, USHORT ushPort);
    int Send(const char* pData, int nLen);
    void Stop();
    void WaitThreadExit();
    int IsThreadQuit();

    static unsigned __stdcall ConnAndRecvThread(void* pParam);

    SOCKET GetSocket() const
    {
        return m_pState != nullptr ? m_pState->hSocket.load(std::memory_order_acquire) : INVALID_SOCKET;
    }

private:
    static void RunWorker(const SOCKET_THREAD_PARAM& param);
    void ObjectLine(const char* pszFormat, ...);

    // m_hSocket, m_bExit, m_pOwner, m_addrPeer live here; null when it could
    // not be allocated, and then no worker ever starts.
    CSocketThreadState* m_pState;
    // The latest attempt's worker. Start may run on the resolver's thread
    // while the owner's thread is in IsThreadQuit: both hold m_csThread.
    // Workers of earlier attempts are counted in the state's nRunning.
    HANDLE m_hThread;
    CRITICAL_SECTION m_csThread;
    CNetClient* m_pOwner;
    HWND m_hNotifyWnd;
    int m_bShowTrace;
    int m_nMode;
};
