// The tunnel that finds its own proxy (OBJTYPE_AUTO_PROXY). Its record, an
// AUTOPROXYINFO, names the source of a proxy list: the user's system
// settings (empty), a PAC script's URL, or the list itself. Each entry of
// the list is tried in order, as an inner object of the kind it names:
//
//   PROXY h:p    CHttpProxy          HTTPS h:p   CHttpProxy over TLS
//   SOCKS5 h:p   CSock5Proxy, the target's name sent to the proxy
//   DIRECT       CNetClient
//
// The next entry is tried when a proxy is unreachable, silent, closes
// before it opens the tunnel, or fails its TLS handshake; an answer (an
// authentication refusal, the proxy's refusal of the target, a refused
// certificate) ends the attempt with the entry's own code. A proxy that
// failed so is skipped by every tunnel of the process for 5 minutes
// (CBadProxies), unless every entry of the list is.
//
// A PAC script is fetched and run, and "detect automatically" searched, on
// a worker thread of the attempt (CProxyFinder); what it finds comes back
// to the tunnel's thread through the engine's window of that thread, as
// does every move to the next entry: an inner tunnel may fail on the
// resolver's thread, and the next entry must start on the host's.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "autoproxy/ProxyList.h"
#include "diag/LogSwitch.h"
#include "module/NetInterfaces.h"
#include "module/ProxyInfo.h"
#include "tunnel/TunnelHost.h"
#include "tunnel/TunnelReport.h"

struct CProxyFinderJob;
struct AutoProxyWindow;

class CAutoProxy : public INetSocket, public INetEventHandler {
public:
    CAutoProxy();
    virtual ~CAutoProxy();

    // INetSocket, and slot 0 of INetEventHandler
    int Initialize() override { return 1; }
    unsigned int GetObjectType() override { return OBJTYPE_AUTO_PROXY; }
    void Release() override;
    // pProxyInfo points at a whole AUTOPROXYINFO.
    int Create(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler) override;
    int Connect(ULONG ulHostIP, USHORT ushPort) override;
    int Connect(LPCTSTR lpszHost, USHORT ushPort) override;
    int Disconnect() override;
    int Send(const char* pData, int nLen) override;
    int IsThreadQuit() override;

    // INetEventHandler: the current entry's events. A tunnel's may come on
    // the resolver's thread; nothing is deleted inside them.
    int OnConnectSuccess() override;
    int OnConnectFail(int nError) override;
    int OnReceived(const char* pData, int nLen) override;
    int OnClosed(int nReason) override;

    // The report of the last Connect: the current entry's tunnel report (or
    // the last one's, kept when it ended), the entry (the one that opened,
    // or the last tried) and the reason in words; false for a null record.
    bool FillReport(STRAND_TUNNEL_REPORT* pReport) const;

    // From the window procedure, on the tunnel's thread: pTunnel, when it is
    // one of the window's live tunnels, handles the message.
    static void Dispatch(AutoProxyWindow* pWindow, CAutoProxy* pTunnel, UINT uMsg, WPARAM wParam);

private:
    enum State {
        STATE_IDLE,     // no attempt
        STATE_FINDING,  // the worker looks for the list
        STATE_TRYING,   // an entry's inner object is connecting
        STATE_OPEN,     // an entry opened: bytes pass through it
        STATE_ENDED,    // the attempt had its final event
    };

    int DoCreate(PROXYINFO* pProxyInfo, INetEventHandler* pEventHandler);
    int DoConnect(LPCTSTR lpszHost, USHORT ushPort);
    // The list is known: the first entry that is not marked bad.
    void StartList();
    // Tries entries from m_iEntry on; false when none could be started.
    bool TryFrom(int iEntry);
    bool StartEntry(int iEntry);
    // The current entry ended before it opened (on the tunnel's thread).
    void OnEntryEnded();
    // Whether an ending of an entry of this kind lets the next one try.
    static bool MovesOn(int nKind, bool bClosed, int nCode);
    // The finder's answer.
    void OnFound();
    void EndAttempt(bool bClosed, int nCode);
    void DeleteInner();
    // What the current entry's report says (a DIRECT entry has none of its own).
    void EntryReport(STRAND_TUNNEL_REPORT* pReport) const;
    void AbandonJob();
    bool Post(UINT uMsg);
    void NewGeneration();
    void OnWindowMessage(UINT uMsg, WPARAM wParam);
    // The thread's shared window: joined in Create, left in the destructor.
    bool JoinWindow();
    void LeaveWindow();
    void TraceLine(const char* pszFormat, ...);
    void SetDetail(const char* pszFormat, ...);
    void AddMove(const char* pszFormat, ...);

    AUTOPROXYINFO m_Info;
    char m_szHost[260];
    USHORT m_ushPort;
    CTunnelHost m_Host;
    // The thread's auto tunnels, with the engine's window of the thread
    // they post to (a window of their own would cost a cold thread more
    // than the rest of a tunnel), and the tunnel's place in the list.
    AutoProxyWindow* m_pWindow;
    HWND m_hWnd;
    CAutoProxy* m_pPrevOnWindow;
    CAutoProxy* m_pNextOnWindow;
    int m_bShowTraceInfo;
    State m_eState;
    // Each Connect, Disconnect and Create starts a new generation: a message
    // posted for an earlier one is ignored.
    volatile LONG m_nGeneration;

    ProxyList m_List;
    int m_iEntry;
    // The list has been gone through once skipping the bad proxies; the
    // second pass (every entry marked) tries them anyway.
    bool m_bIgnoreBad;
    // The URL of the PAC script the list came from ("" for none): its cache
    // is dropped when every entry failed.
    char m_szPacUrl[2048];

    INetSocket* m_pInner;
    int m_nInnerKind;
    // The current entry's ending, written by its event (any thread) and
    // read on the tunnel's thread after the post.
    volatile LONG m_bInnerClosed;
    volatile LONG m_nInnerCode;

    CProxyFinderJob* m_pJob;

    // The report of the last Connect: the last ended entry's record, the
    // current entry, and the reason.
    CTunnelReport m_Report;
    STRAND_TUNNEL_REPORT m_LastEntryReport;
    int m_nReportEntry;
    char m_szReportEntry[PROXY_ENTRY_TEXT_MAX];
    char m_szDetail[256];
    // The entries this Connect moved past or skipped, in order; the report
    // carries them once an entry opened (a failure's detail is its own).
    char m_szMoves[256];
    bool m_bOpened;
};
