// Negotiate for the HTTP tunnel (CSspiNegotiate), one attempt on one proxy
// connection:
//
//   AutoNegotiateSend1    Begin("HTTP/<proxy host>"), first leg   -> request
//   407 + Negotiate token AutoNegotiateSendLeg: the next leg      -> request
//   407 without a token   the attempt is refused
//   200                   NegotiateVerify: the proxy's proof, when it sent one
//
// The proxy may ask for any number of legs; past MAX_NEGOTIATE_LEGS the
// attempt is refused. Tokens live only in secret texts; trace lines show
// requests masked, and of SSPI only its status.
#include "diag/DebugLog.h"
#include "tunnel/FieldText.h"
#include "httpproxy/HttpProxy.h"

namespace {

// Kerberos needs one leg, NTLM inside Negotiate two: a proxy asking for
// more is going round in circles.
const int MAX_NEGOTIATE_LEGS = 8;

}  // namespace

void CHttpProxy::AuthRelease()
{
    NtlmRelease();
    m_Negotiate.End();
}

int CHttpProxy::AutoNegotiateSend1()
{
    m_Negotiate.End();
    // The record's identity when it names a user, else the logged-on
    // user's own (the ticket cache); the service is the proxy as named.
    if (!TextEndsInField(m_ProxyInfo.szUserName, sizeof(m_ProxyInfo.szUserName)) ||
        !TextEndsInField(m_ProxyInfo.szPassword, sizeof(m_ProxyInfo.szPassword)) ||
        !TextEndsInField(m_ProxyInfo.szDomain, sizeof(m_ProxyInfo.szDomain)) ||
        m_Negotiate.Begin(m_ProxyInfo.szProxyHost, m_ProxyInfo.szUserName, m_ProxyInfo.szPassword,
                          m_ProxyInfo.szDomain) == 0) {
        TraceLine("CHttpProxy::AutoNegotiateSend1() %s, no credentials, status 0x%08lx\n", SuccessWord(0),
                  static_cast<unsigned long>(m_Negotiate.LastStatus()));
        // The package's refusal, not the proxy's.
        m_bNoToken = 1;
        m_Report.SecurityStatus(m_Negotiate.LastStatus());
        m_Report.Detail("no credentials for Negotiate, status 0x%08lx",
                        static_cast<unsigned long>(m_Negotiate.LastStatus()));
        m_Negotiate.End();
        return 0;
    }
    CSecretText token;
    CSecretText request;
    const bool bNoToken = m_Negotiate.Step(nullptr, 0, token) == CSspiNegotiate::STEP_FAILED;
    if (bNoToken || !BuildNegotiateRequest(m_szHost, m_ushConnectPort, token, request)) {
        TraceLine("CHttpProxy::AutoNegotiateSend1() %s, no token for %s, status 0x%08lx\n", SuccessWord(0),
                  m_Negotiate.TargetName(), static_cast<unsigned long>(m_Negotiate.LastStatus()));
        if (bNoToken) {
            m_bNoToken = 1;
            m_Report.SecurityStatus(m_Negotiate.LastStatus());
            m_Report.Detail("no token for %s, status 0x%08lx", m_Negotiate.TargetName(),
                            static_cast<unsigned long>(m_Negotiate.LastStatus()));
        }
        m_Negotiate.End();
        return 0;
    }
    int nResult = SendRequest(request);
    if (nResult == 0) {
        m_Negotiate.End();
    } else {
        m_iNegotiateStep = AUTH_NEGOTIATE_LEG;
        m_nNegotiateLegs = 1;
    }
    if (m_bShowTraceInfo) {
        CMaskedText masked(request);
        TraceLine("CHttpProxy::AutoNegotiateSend1() %s, send buffer=[%s]\n", SuccessWord(nResult), masked.Text());
    }
    return nResult;
}

int CHttpProxy::AutoNegotiateSendLeg(const char* pReply, size_t nReply)
{
    CSecretText answer;
    CSecretText token;
    CSecretText request;
    int nResult = 0;
    // A 407 without a token, or one that SSPI refuses, ends the attempt;
    // so does a context that is complete and has nothing more to say.
    if (m_nNegotiateLegs < MAX_NEGOTIATE_LEGS && ExtractNegotiateToken(pReply, nReply, answer) &&
        m_Negotiate.Step(answer.Data(), answer.Size(), token) != CSspiNegotiate::STEP_FAILED && !token.Empty() &&
        BuildNegotiateRequest(m_szHost, m_ushConnectPort, token, request)) {
        nResult = SendRequest(request);
    }
    if (nResult == 0) {
        m_Negotiate.End();
    } else {
        ++m_nNegotiateLegs;
    }
    if (m_bShowTraceInfo) {
        CMaskedText masked(request);
        TraceLine("CHttpProxy::AutoNegotiateSendLeg() %s, leg %d, status 0x%08lx, send buffer=[%s]\n",
                  SuccessWord(nResult), m_nNegotiateLegs, static_cast<unsigned long>(m_Negotiate.LastStatus()),
                  masked.Text());
    }
    return nResult;
}

int CHttpProxy::NegotiateVerify(const char* pReply, size_t nReply)
{
    CSecretText proof;
    int nResult;
    if (ExtractNegotiateToken(pReply, nReply, proof)) {
        nResult = m_Negotiate.Verify(proof.Data(), proof.Size());
    } else if (proof.Failed()) {
        nResult = 0;  // a proof came but could not be kept: it is not checked
    } else {
        nResult = m_Negotiate.Verify(nullptr, 0);
    }
    TraceLine("CHttpProxy::NegotiateVerify() %s, status 0x%08lx\n", SuccessWord(nResult),
              static_cast<unsigned long>(m_Negotiate.LastStatus()));
    m_Negotiate.End();
    return nResult;
}
