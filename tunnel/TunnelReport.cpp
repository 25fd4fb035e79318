#include "tunnel/TunnelReport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

SRWLOCK g_reportLock = SRWLOCK_INIT;
CTunnelReport* g_pFirstReport = nullptr;

// The two fields a caller must at least give room for.
const unsigned int REPORT_MIN_SIZE = 2 * sizeof(unsigned int);

void CopyText(char* pszField, size_t nField, const char* pszText)
{
    memset(pszField, 0, nField);
    if (pszText != nullptr) {
        const size_t nText = strnlen(pszText, nField - 1);
        memcpy(pszField, pszText, nText);
    }
}

class CReportWrite {
public:
    CReportWrite() { AcquireSRWLockExclusive(&g_reportLock); }
    ~CReportWrite() { ReleaseSRWLockExclusive(&g_reportLock); }
};

}  // namespace

CTunnelReport::CTunnelReport(INetSocket* pOwner) : m_pOwner(pOwner), m_pPrev(nullptr), m_pNext(nullptr)
{
    Begin();
    CReportWrite lock;
    m_pNext = g_pFirstReport;
    if (m_pNext != nullptr) {
        m_pNext->m_pPrev = this;
    }
    g_pFirstReport = this;
}

CTunnelReport::~CTunnelReport()
{
    CReportWrite lock;
    if (m_pPrev != nullptr) {
        m_pPrev->m_pNext = m_pNext;
    } else {
        g_pFirstReport = m_pNext;
    }
    if (m_pNext != nullptr) {
        m_pNext->m_pPrev = m_pPrev;
    }
}

void CTunnelReport::Begin()
{
    CReportWrite lock;
    memset(&m_Report, 0, sizeof(m_Report));
    m_Report.cbSize = sizeof(m_Report);
    m_Report.nProxyStatus = -1;
    m_Report.nEntry = -1;
}

void CTunnelReport::Attempt(const char* pszScheme)
{
    CReportWrite lock;
    ++m_Report.nAttempts;
    CopyText(m_Report.szLastScheme, sizeof(m_Report.szLastScheme), pszScheme);
}

void CTunnelReport::Opened(const char* pszScheme, USHORT ushPort)
{
    CReportWrite lock;
    CopyText(m_Report.szOpenScheme, sizeof(m_Report.szOpenScheme), pszScheme);
    m_Report.ushOpenPort = ushPort;
}

void CTunnelReport::ProxyStatus(int nStatus)
{
    CReportWrite lock;
    m_Report.nProxyStatus = nStatus;
}

void CTunnelReport::SecurityStatus(long nStatus)
{
    CReportWrite lock;
    m_Report.nSecurityStatus = static_cast<int>(nStatus);
}

void CTunnelReport::TlsFailure(int nReason)
{
    CReportWrite lock;
    m_Report.nTlsFailure = nReason;
}

void CTunnelReport::CertRefusal(int nReason)
{
    CReportWrite lock;
    m_Report.nCertRefusal = nReason;
}

void CTunnelReport::Detail(const char* pszFormat, ...)
{
    char szText[sizeof(m_Report.szDetail)];
    va_list args;
    va_start(args, pszFormat);
    int n = vsnprintf(szText, sizeof(szText), pszFormat, args);
    va_end(args);
    if (n < 0) {
        szText[0] = '\0';
    }
    CReportWrite lock;
    CopyText(m_Report.szDetail, sizeof(m_Report.szDetail), szText);
}

bool CTunnelReport::Fill(INetSocket* pSocket, STRAND_TUNNEL_REPORT* pReport)
{
    if (pSocket == nullptr || pReport == nullptr) {
        return false;
    }
    // Read before the lock: a foreign pointer is the caller's own memory.
    const unsigned int cbSize = pReport->cbSize;
    if (cbSize < REPORT_MIN_SIZE) {
        return false;
    }
    STRAND_TUNNEL_REPORT full;
    PFN_COMPLETE pfnComplete = nullptr;
    AcquireSRWLockShared(&g_reportLock);
    const CTunnelReport* pFound = nullptr;
    for (const CTunnelReport* p = g_pFirstReport; p != nullptr; p = p->m_pNext) {
        if (p->m_pOwner == pSocket) {
            pFound = p;
            break;
        }
    }
    if (pFound != nullptr) {
        full = pFound->m_Report;
        pfnComplete = pFound->m_pfnComplete;
    }
    ReleaseSRWLockShared(&g_reportLock);
    if (pFound == nullptr) {
        return false;
    }
    // The owner is live (the host asks on its thread, where it releases it).
    if (pfnComplete != nullptr) {
        pfnComplete(pSocket, &full);
    }
    const size_t nCopy = cbSize < sizeof(STRAND_TUNNEL_REPORT) ? cbSize : sizeof(STRAND_TUNNEL_REPORT);
    memcpy(pReport, &full, nCopy);
    pReport->cbSize = cbSize;
    return true;
}
