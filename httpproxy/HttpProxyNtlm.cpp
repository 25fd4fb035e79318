// NTLM for the HTTP tunnel through the security support provider interface
// of "Security.dll", loaded at run time (beside the executable, else from the
// system directory):
//
//   NtlmInit    LoadLibraryA, InitSecurityInterfaceA, AcquireCredentialsHandleA
//   NtlmStep1   InitializeSecurityContextA        -> negotiate token
//   NtlmStep2   InitializeSecurityContextA(challenge) -> authenticate token
//   NtlmRelease DeleteSecurityContext, FreeCredentialsHandle, FreeLibrary
#include <cstdio>
#include <cstring>

#include "httpproxy/Base64.h"
#include "tunnel/FieldText.h"
#include "httpproxy/HttpProxy.h"
#include "tunnel/SecurityLibrary.h"

namespace {

// Context requirements of the negotiate step: delegate, mutual auth, replay
// and sequence detect, confidentiality, DCE style, connection.
const ULONG NTLM_STEP1_REQUIREMENTS = 0xA1F;

// NTLM's largest token is 2888 bytes; the buffer holds any of them, so no
// token is ever cut (SSPI refuses a buffer that is too small).
const ULONG NTLM_TOKEN_BUFFER = 4096;

char g_szPackage[] = "NTLM";

}  // namespace

int CHttpProxy::NtlmInit()
{
    TraceLine("CHttpProxy::NtlmInit()\n");
    NtlmRelease();  // each NTLM attempt starts afresh
    m_nNtlmStatus = SEC_E_SECPKG_NOT_FOUND;  // until the package answers

    m_hSecurityDll = LoadSecurityLibrary(SECURITY_LIBRARY_NTLM, &m_pSecFuncTable);
    if (m_pSecFuncTable == nullptr || m_pSecFuncTable->AcquireCredentialsHandleA == nullptr) {
        return 0;
    }

    // The ANSI identity, straight from the record (no copy of the password
    // to wipe); empty fields go as empty texts of length 0. An empty user
    // name means the logged-on user: no identity, SSPI's default
    // credentials, rather than an empty one.
    if (!TextEndsInField(m_ProxyInfo.szUserName, sizeof(m_ProxyInfo.szUserName)) ||
        !TextEndsInField(m_ProxyInfo.szDomain, sizeof(m_ProxyInfo.szDomain)) ||
        !TextEndsInField(m_ProxyInfo.szPassword, sizeof(m_ProxyInfo.szPassword))) {
        return 0;
    }
    SEC_WINNT_AUTH_IDENTITY_A identity;
    memset(&identity, 0, sizeof(identity));
    identity.User = reinterpret_cast<unsigned char*>(m_ProxyInfo.szUserName);
    identity.UserLength = static_cast<unsigned long>(strlen(m_ProxyInfo.szUserName));
    identity.Domain = reinterpret_cast<unsigned char*>(m_ProxyInfo.szDomain);
    identity.DomainLength = static_cast<unsigned long>(strlen(m_ProxyInfo.szDomain));
    identity.Password = reinterpret_cast<unsigned char*>(m_ProxyInfo.szPassword);
    identity.PasswordLength = static_cast<unsigned long>(strlen(m_ProxyInfo.szPassword));
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;

    SEC_WINNT_AUTH_IDENTITY_A* pIdentity = m_ProxyInfo.szUserName[0] != '\0' ? &identity : nullptr;
    SECURITY_STATUS nStatus = m_pSecFuncTable->AcquireCredentialsHandleA(
        nullptr, g_szPackage, SECPKG_CRED_OUTBOUND, nullptr, pIdentity, nullptr, nullptr, &m_hCredential, &m_tsExpiry);
    m_nNtlmStatus = nStatus;
    if (nStatus != SEC_E_OK) {
        return 0;
    }
    m_bHaveCredential = 1;
    return 1;
}

namespace {

// The token a security call wrote into its output buffer, as Base64 text;
// the raw token is wiped.
int TakeToken(unsigned char* pOut, const SecBuffer& outBuffer, CSecretText& token)
{
    int nResult = outBuffer.cbBuffer <= NTLM_TOKEN_BUFFER && AppendBase64(pOut, outBuffer.cbBuffer, token) ? 1 : 0;
    WipeBytes(pOut, NTLM_TOKEN_BUFFER);
    return nResult;
}

}  // namespace

int CHttpProxy::NtlmStep1(CSecretText& token)
{
    TraceLine("CHttpProxy::NtlmStep1()\n");
    token.Clear();
    if (m_pSecFuncTable == nullptr || m_bHaveCredential == 0 || m_pSecFuncTable->InitializeSecurityContextA == nullptr) {
        return 0;
    }
    unsigned char achOut[NTLM_TOKEN_BUFFER];
    memset(achOut, 0, sizeof(achOut));
    SecBuffer outBuffer;
    outBuffer.cbBuffer = NTLM_TOKEN_BUFFER;
    outBuffer.BufferType = SECBUFFER_TOKEN;
    outBuffer.pvBuffer = achOut;
    SecBufferDesc outDesc;
    outDesc.ulVersion = SECBUFFER_VERSION;
    outDesc.cBuffers = 1;
    outDesc.pBuffers = &outBuffer;

    SECURITY_STATUS nStatus = m_pSecFuncTable->InitializeSecurityContextA(
        &m_hCredential, nullptr, g_szPackage, NTLM_STEP1_REQUIREMENTS, 0, 0, nullptr, 0, &m_hContext, &outDesc,
        &m_ulContextAttr, &m_tsExpiry);
    m_nNtlmStatus = nStatus;
    // Any status without its top bit (SEC_E_OK, SEC_I_CONTINUE_NEEDED) is success.
    if (static_cast<ULONG>(nStatus) & 0x80000000UL) {
        return 0;
    }
    m_bHaveContext = 1;
    return TakeToken(achOut, outBuffer, token);
}

int CHttpProxy::NtlmStep2(const char* pReply, size_t nReply, CSecretText& token)
{
    TraceLine("CHttpProxy::NtlmStep2()\n");
    token.Clear();
    if (m_pSecFuncTable == nullptr || m_bHaveContext == 0 || m_pSecFuncTable->InitializeSecurityContextA == nullptr) {
        return 0;
    }
    // The challenge of "Proxy-Authenticate: NTLM ", decoded into storage
    // sized to fit it.
    CSecretText challenge;
    if (!ExtractNtlmChallenge(pReply, nReply, challenge)) {
        return 0;
    }
    SecBuffer inBuffer;
    inBuffer.cbBuffer = static_cast<ULONG>(challenge.Size());
    inBuffer.BufferType = SECBUFFER_TOKEN;
    inBuffer.pvBuffer = const_cast<char*>(challenge.Data());
    SecBufferDesc inDesc;
    inDesc.ulVersion = SECBUFFER_VERSION;
    inDesc.cBuffers = 1;
    inDesc.pBuffers = &inBuffer;

    unsigned char achOut[NTLM_TOKEN_BUFFER];
    memset(achOut, 0, sizeof(achOut));
    SecBuffer outBuffer;
    outBuffer.cbBuffer = NTLM_TOKEN_BUFFER;
    outBuffer.BufferType = SECBUFFER_TOKEN;
    outBuffer.pvBuffer = achOut;
    SecBufferDesc outDesc;
    outDesc.ulVersion = SECBUFFER_VERSION;
    outDesc.cBuffers = 1;
    outDesc.pBuffers = &outBuffer;

    SECURITY_STATUS nStatus = m_pSecFuncTable->InitializeSecurityContextA(
        nullptr, &m_hContext, g_szPackage, 0, 0, 0, &inDesc, 0, &m_hContext, &outDesc, &m_ulContextAttr, &m_tsExpiry);
    if (static_cast<ULONG>(nStatus) & 0x80000000UL) {
        WipeBytes(achOut, sizeof(achOut));
        return 0;
    }
    return TakeToken(achOut, outBuffer, token);
}

void CHttpProxy::NtlmRelease()
{
    // The tunnel needs none of these after its last NTLM step; each
    // NtlmInit obtains them anew.
    if (m_pSecFuncTable != nullptr) {
        if (m_bHaveContext != 0 && m_pSecFuncTable->DeleteSecurityContext != nullptr) {
            m_pSecFuncTable->DeleteSecurityContext(&m_hContext);
        }
        if (m_bHaveCredential != 0 && m_pSecFuncTable->FreeCredentialsHandle != nullptr) {
            m_pSecFuncTable->FreeCredentialsHandle(&m_hCredential);
        }
    }
    m_bHaveContext = 0;
    m_bHaveCredential = 0;
    memset(&m_hContext, 0, sizeof(m_hContext));
    memset(&m_hCredential, 0, sizeof(m_hCredential));
    m_pSecFuncTable = nullptr;
    if (m_hSecurityDll != nullptr) {
        FreeLibrary(m_hSecurityDll);
        m_hSecurityDll = nullptr;
    }
}
