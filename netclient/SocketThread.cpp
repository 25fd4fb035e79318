#include "netclient/SocketThread.h"

#include <process.h>

#include <cstdarg>
#include <cstring>

#include "diag/DebugLog.h"
#include "host/HostServices.h"
#include "netclient/ClientRegistry.h"

namespace {

enum { RECV_BUFFER_SIZE = 10240 };

// With a wake socket the worker needs no short poll; this bounds the wait
// only should a wake datagram ever go missing.
const long kSafetyTimeoutSec = 1;

// "ERROR:『CSocketThread』 ThreaID=[0x%x], hSocket=[%u] %s"
const char kObjectFrame[] = "ERROR:\xA1\xBA" "CSocketThread\xA1\xBB ThreaID=[0x%x], hSocket=[%u] %s";
// "TRACE:『CSocketThread』 ThreaID=[0x%x], hSocket=[%u] %s"
const char kWorkerFrame[] = "TRACE:\xA1\xBA" "CSocketThread\xA1\xBB ThreaID=[0x%x], hSocket=[%u] %s";

void WorkerLine(SOCKET hSocket, const char* pszFormat, ...)
{
    if (!ReadDebugSwitch("TCPCLIENT", "ShowErrorInfo")) {
        return;
    }
    char szMessage[DEBUG_LINE_SIZE];
    va_list args;
    va_start(args, pszFormat);
    FormatDebugMessageV(szMessage, pszFormat, args);
    va_end(args);
    WriteDebugLine(kWorkerFrame, GetCurrentThreadId(), static_cast<unsigned>(hSocket), szMessage);
}

void* AllocBlock(unsigned int nBytes)
{
    IMemoryFactory* pMemory = GetMemoryFactory();
    return pMemory != nullptr ? pMemory->Alloc(nullptr, nBytes) : nullptr;
}

void FreeBlock(void* pBlock)
{
    IMemoryFactory* pMemory = GetMemoryFactory();
    if (pMemory != nullptr && pBlock != nullptr) {
        pMemory->Free(pBlock);
    }
}

void PostEventBlock(CSocketThreadState* pState, HWND hWnd, SocketEventBlock* pBlock)
{
    EnterCriticalSection(&pState->csOwner);
    pBlock->pClient = pState->pOwner.load();
    // Without an owner the engine is gone and its window is being drained:
    // a block posted now could land after the drain and never be freed.
    bool bPosted = pBlock->pClient != nullptr && IsWindow(hWnd) &&
                   PostMessageA(hWnd, WM_SOCKET_EVENT_BLOCK, reinterpret_cast<WPARAM>(pBlock), 0);
    LeaveCriticalSection(&pState->csOwner);
    if (!bPosted) {
        FreeEventBlock(pBlock);
    }
}

// Reports a connect that cannot be handed over (no block for its result) as
// a failed one, with a message that needs no block.
void PostConnectLost(CSocketThreadState* pState, HWND hWnd)
{
    EnterCriticalSection(&pState->csOwner);
    CNetClient* pOwner = pState->pOwner.load();
    if (pOwner != nullptr && IsWindow(hWnd)) {
        PostMessageA(hWnd, WM_SOCKET_START_FAILED, reinterpret_cast<WPARAM>(pOwner), 0);
    }
    LeaveCriticalSection(&pState->csOwner);
}

SocketEventBlock* NewEventBlock()
{
    auto* pBlock = static_cast<SocketEventBlock*>(AllocBlock(sizeof(SocketEventBlock)));
    if (pBlock != nullptr) {
        memset(pBlock, 0, sizeof(*pBlock));
    }
    return pBlock;
}

// Takes the worker's socket out of use. Under the lock, so that no Send is
// on it when it goes; closed outside it, since SO_LINGER may block.
void RetireSocket(CSocketThreadState* pState, SOCKET hSocket)
{
    EnterCriticalSection(&pState->csSocket);
    SOCKET hExpected = hSocket;
    pState->hSocket.compare_exchange_strong(hExpected, INVALID_SOCKET, std::memory_order_acq_rel);
    LeaveCriticalSection(&pState->csSocket);
    closesocket(hSocket);
}

SOCKET OpenWakeSocket(CSocketThreadState* pState)
{
    SOCKET hWake = socket(AF_INET, SOCK_DGRAM, 0);
    if (hWake == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int nAddrLen = sizeof(addr);
    if (bind(hWake, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(hWake, reinterpret_cast<sockaddr*>(&addr), &nAddrLen) != 0) {
        closesocket(hWake);
        return INVALID_SOCKET;
    }
    EnterCriticalSection(&pState->csSocket);
    pState->wakes.push_back({hWake, addr});
    LeaveCriticalSection(&pState->csSocket);
    return hWake;
}

void CloseWakeSocket(CSocketThreadState* pState, SOCKET hWake)
{
    if (hWake == INVALID_SOCKET) {
        return;
    }
    EnterCriticalSection(&pState->csSocket);
    for (auto it = pState->wakes.begin(); it != pState->wakes.end(); ++it) {
        if (it->hSocket == hWake) {
            pState->wakes.erase(it);
            break;
        }
    }
    LeaveCriticalSection(&pState->csSocket);
    closesocket(hWake);
}

}  // namespace

CSocketThread::CSocketThread(int nMode)
    : m_pState(new CSocketThreadState), m_hThread(nullptr), m_hNotifyWnd(nullptr), m_bShowTrace(0), m_nMode(nMode)
{
    m_pState->nMode = nMode;
    m_bShowTrace = ReadDebugSwitch("TCPCLIENT", "ShowTraceInfo");
}

CSocketThread::~CSocketThread()
{
    Stop();
    // A worker still running keeps the shared state alive; from now on it
    // frees its blocks instead of posting them to a window that is going.
    EnterCriticalSection(&m_pState->csOwner);
    m_pState->pOwner.store(nullptr);
    LeaveCriticalSection(&m_pState->csOwner);
    for (HANDLE hOlder : m_vecOlderThreads) {
        CloseHandle(hOlder);
    }
    m_vecOlderThreads.clear();
    if (m_hThread != nullptr) {
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    m_pState->ReleaseRef();
}

void CSocketThread::ObjectLine(const char* pszFormat, ...)
{
    if (!m_bShowTrace) {
        return;
    }
    char szMessage[DEBUG_LINE_SIZE];
    va_list args;
    va_start(args, pszFormat);
    FormatDebugMessageV(szMessage, pszFormat, args);
    va_end(args);
    WriteDebugLine(kObjectFrame, GetCurrentThreadId(), static_cast<unsigned>(GetSocket()), szMessage);
}

void CSocketThread::SetOwner(CNetClient* pOwner, HWND hNotifyWnd)
{
    m_pState->pOwner.store(pOwner);
    m_hNotifyWnd = hNotifyWnd;
}

int CSocketThread::Start(ULONG ulHostIP, USHORT ushPort)
{
    if (ulHostIP == 0) {
        return 0;
    }
    auto* pParam = static_cast<SOCKET_THREAD_PARAM*>(AllocBlock(sizeof(SOCKET_THREAD_PARAM)));
    HANDLE hThread = nullptr;
    if (pParam != nullptr) {
        pParam->pSocketThread = m_pState;
        pParam->hNotifyWnd = m_hNotifyWnd;
        pParam->ulHostIP = ulHostIP;
        pParam->nPort = ushPort;
        m_pState->AddRef();
        hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ConnAndRecvThread, pParam, 0, nullptr));
        if (hThread == nullptr) {
            m_pState->ReleaseRef();
            FreeBlock(pParam);
        }
    }
    if (hThread == nullptr) {
        // No worker will ever answer this attempt: say so through the window
        // as a failed connect, so the owner is not left waiting.
        if (m_hNotifyWnd != nullptr) {
            PostMessageA(m_hNotifyWnd, WM_SOCKET_START_FAILED, reinterpret_cast<WPARAM>(m_pState->pOwner.load()), 0);
        }
        return 1;
    }
    if (m_hThread != nullptr) {
        m_vecOlderThreads.push_back(m_hThread);  // an earlier attempt's worker; it runs on regardless
    }
    m_hThread = hThread;
    return 1;
}

int CSocketThread::Send(const char* pData, int nLen)
{
    EnterCriticalSection(&m_pState->csSocket);
    SOCKET hSocket = m_pState->hSocket.load(std::memory_order_acquire);
    if (hSocket == INVALID_SOCKET || m_pState->bExit.load() == 1) {
        LeaveCriticalSection(&m_pState->csSocket);
        return 0;
    }
    int nSent;
    if (m_nMode == 1) {
        nSent = send(hSocket, pData, nLen, 0);
    } else {
        nSent = sendto(hSocket, pData, nLen, 0, reinterpret_cast<const sockaddr*>(&m_pState->addrPeer), sizeof(sockaddr_in));
    }
    LeaveCriticalSection(&m_pState->csSocket);
    // "CSocketThread::Send 向 Sokcet = %d 发送数据 nSendLen =%d, 应发数据为 nLen =%d\n"
    ObjectLine("CSocketThread::Send \xCF\xF2 Sokcet = %d \xB7\xA2\xCB\xCD\xCA\xFD\xBE\xDD nSendLen =%d, "
               "\xD3\xA6\xB7\xA2\xCA\xFD\xBE\xDD\xCE\xAA nLen =%d\n",
               static_cast<int>(hSocket), nSent, nLen);
    return nSent == nLen ? 1 : 0;
}

void CSocketThread::Stop()
{
    m_pState->bExit.store(1);
    EnterCriticalSection(&m_pState->csSocket);
    for (const auto& wake : m_pState->wakes) {
        sendto(wake.hSocket, "x", 1, 0, reinterpret_cast<const sockaddr*>(&wake.addr), sizeof(wake.addr));
    }
    LeaveCriticalSection(&m_pState->csSocket);
    WaitThreadExit();
}

void CSocketThread::WaitThreadExit()
{
    ObjectLine("CSocketThread begin to WaitThreadExit");
    IsThreadQuit();
    ObjectLine("CSocketThread WaitThreadExit end");
}

int CSocketThread::IsThreadQuit()
{
    ObjectLine("CSocketThread begin to IsThreadQuit");
    for (auto it = m_vecOlderThreads.begin(); it != m_vecOlderThreads.end();) {
        if (WaitForSingleObject(*it, 0) == WAIT_OBJECT_0) {
            CloseHandle(*it);
            it = m_vecOlderThreads.erase(it);
        } else {
            ++it;
        }
    }
    int nResult = 0;
    if (!m_vecOlderThreads.empty()) {
        nResult = 0;
    } else if (m_hThread == nullptr) {
        nResult = 1;
    } else if (WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0) {
        ObjectLine("CSocketThread  WaitForSingleObject ok, thread quit");
        CloseHandle(m_hThread);
        m_hThread = nullptr;
        nResult = 1;
    }
    ObjectLine("CSocketThread begin to IsThreadQuit");
    return nResult;
}

unsigned __stdcall CSocketThread::ConnAndRecvThread(void* pParam)
{
    SOCKET_THREAD_PARAM param = *static_cast<SOCKET_THREAD_PARAM*>(pParam);
    FreeBlock(pParam);
    CSocketThreadState* pState = param.pSocketThread;
    const int nMode = pState->nMode;
    // The end of the connection must always reach the host: its block is
    // taken before anything else, so no later allocation failure can lose it.
    SocketEventBlock* pEndBlock = NewEventBlock();
    if (pEndBlock == nullptr) {
        if (pState->bExit.load() == 0) {
            PostConnectLost(pState, param.hNotifyWnd);
        }
        pState->ReleaseRef();
        return 0;
    }

    SOCKET hSocket = socket(AF_INET, nMode, 0);
    sockaddr_in addrPeer{};
    addrPeer.sin_family = AF_INET;
    addrPeer.sin_port = htons(static_cast<USHORT>(param.nPort));
    addrPeer.sin_addr.s_addr = param.ulHostIP;
    in_addr startAddr;
    startAddr.s_addr = param.ulHostIP;
    char szStartIP[16];
    strncpy(szStartIP, inet_ntoa(startAddr), sizeof(szStartIP) - 1);
    szStartIP[sizeof(szStartIP) - 1] = '\0';

    if (pState->bExit.load()) {
        closesocket(hSocket);
        FreeEventBlock(pEndBlock);
        pState->ReleaseRef();
        return 0;
    }
    WorkerLine(hSocket, "socketthread start connect ip %s!\n", szStartIP);

    int nResult = 1;
    if (nMode == 1) {
        if (connect(hSocket, reinterpret_cast<sockaddr*>(&addrPeer), sizeof(addrPeer)) == SOCKET_ERROR) {
            WorkerLine(hSocket, "socketthread connect ip %s failed!\n", szStartIP);
            nResult = 0;
        } else {
            WorkerLine(hSocket, "socketthread connect ip %s success!", szStartIP);
        }
    }
    if (pState->bExit.load()) {
        closesocket(hSocket);
        FreeEventBlock(pEndBlock);
        pState->ReleaseRef();
        return 0;
    }

    EnterCriticalSection(&pState->csSocket);
    pState->addrPeer = addrPeer;
    pState->hSocket.store(nResult == 1 ? hSocket : INVALID_SOCKET, std::memory_order_release);
    LeaveCriticalSection(&pState->csSocket);
    if (nResult == 0) {
        closesocket(hSocket);
        hSocket = INVALID_SOCKET;
    }

    SocketEventBlock* pBlock = NewEventBlock();
    if (pBlock == nullptr) {
        if (hSocket != INVALID_SOCKET) {
            RetireSocket(pState, hSocket);
        }
        // Without this the owner would wait for a result that never comes.
        PostConnectLost(pState, param.hNotifyWnd);
        FreeEventBlock(pEndBlock);
        pState->ReleaseRef();
        return 0;
    }
    pBlock->bConnected = nResult;
    PostEventBlock(pState, param.hNotifyWnd, pBlock);
    if (nResult == 0) {
        FreeEventBlock(pEndBlock);
        pState->ReleaseRef();
        return 0;
    }

    if (nMode == 1) {
        linger lingerOpt{1, 3};
        setsockopt(hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerOpt), sizeof(lingerOpt));
    }

    SOCKET hWake = OpenWakeSocket(pState);
    char szBuffer[RECV_BUFFER_SIZE];
    memset(szBuffer, 0, sizeof(szBuffer));
    int bExit = 0;
    int nReceived = 0;
    int nSockErr = 0;
    for (;;) {
        // Without a wake socket, poll the exit flag every 500 microseconds;
        // likewise when a Stop came before the wake socket was registered.
        timeval timeout = hWake != INVALID_SOCKET && pState->bExit.load() == 0 ? timeval{kSafetyTimeoutSec, 0}
                                                                               : timeval{0, 500};
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(hSocket, &readSet);
        if (hWake != INVALID_SOCKET) {
            FD_SET(hWake, &readSet);
        }
        nReceived = 0;
        nSockErr = 0;
        int nReady = select(0, &readSet, nullptr, nullptr, &timeout);
        if (nReady == SOCKET_ERROR) {
            WorkerLine(hSocket, "select error");
        } else if (!FD_ISSET(hSocket, &readSet)) {
            if (pState->bExit.load() == 0) {
                if (hWake != INVALID_SOCKET && FD_ISSET(hWake, &readSet)) {
                    char chDrop;
                    recv(hWake, &chDrop, 1, 0);
                }
                continue;
            }
            bExit = 1;
        } else {
            memset(szBuffer, 0, sizeof(szBuffer));
            if (nMode == 1) {
                nReceived = recv(hSocket, szBuffer, sizeof(szBuffer), 0);
            } else {
                int nAddrLen = sizeof(addrPeer);
                nReceived = recvfrom(hSocket, szBuffer, sizeof(szBuffer), 0, reinterpret_cast<sockaddr*>(&addrPeer), &nAddrLen);
            }
            nSockErr = WSAGetLastError();
            if (pState->bExit.load()) {
                WorkerLine(hSocket, "socketthread connect ip %s notify exit!", szStartIP);
                bExit = 1;
            } else if (nReceived == SOCKET_ERROR && nSockErr == WSAETIMEDOUT) {
                continue;
            }
        }

        if (nReceived > 0 && bExit == 0) {
            pBlock = NewEventBlock();
            if (pBlock != nullptr) {
                pBlock->pData = static_cast<char*>(AllocBlock(static_cast<unsigned>(nReceived)));
            }
            if (pBlock != nullptr && pBlock->pData != nullptr) {
                memcpy(pBlock->pData, szBuffer, static_cast<size_t>(nReceived));
                pBlock->bRecvEvent = 1;
                pBlock->nDataLen = nReceived;
                PostEventBlock(pState, param.hNotifyWnd, pBlock);
                continue;
            }
            if (pBlock != nullptr) {
                FreeEventBlock(pBlock);
            }
            // Dropping the bytes would corrupt the stream: end the
            // connection instead, as a failed receive.
            nSockErr = WSAENOBUFS;
        }
        break;
    }
    pBlock = pEndBlock;

    in_addr lastAddr = addrPeer.sin_addr;
    if (nReceived == 0) {
        // "ConnAndRecvThread 从 %s的 %d端口 接收数据时 服务器关闭连接!\n"
        WorkerLine(hSocket, "ConnAndRecvThread \xB4\xD3 %s\xB5\xC4 %d\xB6\xCB\xBF\xDA "
                            "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xB1 \xB7\xFE\xCE\xF1\xC6\xF7\xB9\xD8\xB1\xD5\xC1\xAC\xBD\xD3!\n",
                   inet_ntoa(lastAddr), ntohs(addrPeer.sin_port));
    } else {
        // "ConnAndRecvThread 从 %s的 %d端口 接收数据失败! 错误代码 %d\n"
        WorkerLine(hSocket, "ConnAndRecvThread \xB4\xD3 %s\xB5\xC4 %d\xB6\xCB\xBF\xDA "
                            "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC! \xB4\xED\xCE\xF3\xB4\xFA\xC2\xEB %d\n",
                   inet_ntoa(lastAddr), ntohs(addrPeer.sin_port), nSockErr);
    }
    pBlock->bRecvEvent = 1;
    pBlock->bClosed = 1;
    PostEventBlock(pState, param.hNotifyWnd, pBlock);
    // "ConnAndRecvThread ip = %s退出线程循环 bExit = %d,  nSockErr = %d\n"
    WorkerLine(hSocket, "ConnAndRecvThread ip = %s\xCD\xCB\xB3\xF6\xCF\xDF\xB3\xCC\xD1\xAD\xBB\xB7 bExit = %d,  nSockErr = %d\n",
               szStartIP, bExit, nSockErr);
    CloseWakeSocket(pState, hWake);
    RetireSocket(pState, hSocket);
    pState->ReleaseRef();
    return 0;
}
