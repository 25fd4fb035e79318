// NTLM for the HTTP tunnel through the security support provider interface
// of "Security.dll", loaded at run time:
//
//   NtlmInit    LoadLibraryA, InitSecurityInterfaceA, AcquireCredentialsHandleA
//   NtlmStep1   InitializeSecurityContextA        -> negotiate token
//   NtlmStep2   InitializeSecurityContextA(challenge) -> authenticate token
//   NtlmRelease DeleteSecurityContext, FreeCredentialsHandle, FreeLibrary
#include <mbstring.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "httpproxy/Base64.h"
#include "httpproxy/HttpProxy.h"

namespace {

char g_szExeDirectory[MAX_PATH];

// Context requirements of the negotiate step: delegate, mutual auth, replay
// and sequence detect, confidentiality, DCE style, connection.
const ULONG NTLM_STEP1_REQUIREMENTS = 0xA1F;

// NTLM's largest token is 2888 bytes; the buffer holds any of them, so no
// token is ever cut (SSPI refuses a buffer that is too small).
const ULONG NTLM_TOKEN_BUFFER = 4096;

char g_szPackage[] = "NTLM";

// A record field as a text: false when it has no NUL inside its width.
bool FieldText(const char* pField, size_t nWidth, std::vector<char>& text)
{
    size_t nLen = strnlen(pField, nWidth);
    if (nLen == nWidth) {
        return false;
    }
    text.assign(pField, pField + nLen);
    text.push_back('\0');
    return true;
}

void WipeText(std::vector<char>& text)
{
    if (!text.empty()) {
        SecureZeroMemory(text.data(), text.size());
    }
}

}  // namespace

const char* GetExeDirectory()
{
    memset(g_szExeDirectory, 0, sizeof(g_szExeDirectory));
    DWORD nLen = GetModuleFileNameA(GetModuleHandleA(nullptr), g_szExeDirectory, sizeof(g_szExeDirectory));
    if (nLen == 0 || nLen >= sizeof(g_szExeDirectory)) {
        // A cut path names another directory.
        g_szExeDirectory[0] = '\0';
        return g_szExeDirectory;
    }
    // Multi-byte aware: a GBK trail byte may equal '\\'.
    unsigned char* pSlash = _mbsrchr(reinterpret_cast<unsigned char*>(g_szExeDirectory), '\\');
    if (pSlash != nullptr) {
        *pSlash = '\0';
    }
    return g_szExeDirectory;
}

int CHttpProxy::NtlmInit()
{
    TraceLine("CHttpProxy::NtlmInit()\n");
    NtlmRelease();  // each NTLM attempt starts afresh

    // The executable's directory first, then the system directory.
    char szPath[MAX_PATH];
    memset(szPath, 0, sizeof(szPath));
    int nPath = snprintf(szPath, sizeof(szPath), "%s\\Security.dll", GetExeDirectory());
    if (nPath > 0 && static_cast<size_t>(nPath) < sizeof(szPath)) {
        m_hSecurityDll = LoadLibraryA(szPath);
    }
    if (m_hSecurityDll == nullptr) {
        char szSystem[512];
        memset(szSystem, 0, sizeof(szSystem));
        UINT nSystem = GetSystemDirectoryA(szSystem, sizeof(szSystem));
        if (nSystem > 0 && nSystem + sizeof("\\Security.dll") <= sizeof(szSystem)) {
            strcat(szSystem, "\\Security.dll");
            m_hSecurityDll = LoadLibraryA(szSystem);
        }
    }
    if (m_hSecurityDll == nullptr) {
        return 0;
    }
    auto pInit = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
        reinterpret_cast<void*>(GetProcAddress(m_hSecurityDll, "InitSecurityInterfaceA")));
    if (pInit == nullptr) {
        return 0;
    }
    m_pSecFuncTable = pInit();
    if (m_pSecFuncTable == nullptr || m_pSecFuncTable->AcquireCredentialsHandleA == nullptr) {
        return 0;
    }

    // The ANSI identity; empty fields go as empty texts of length 0.
    std::vector<char> user, domain, password;
    if (!FieldText(m_ProxyInfo.szUserName, sizeof(m_ProxyInfo.szUserName), user) ||
        !FieldText(m_ProxyInfo.szDomain, sizeof(m_ProxyInfo.szDomain), domain) ||
        !FieldText(m_ProxyInfo.szPassword, sizeof(m_ProxyInfo.szPassword), password)) {
        return 0;
    }
    SEC_WINNT_AUTH_IDENTITY_A identity;
    memset(&identity, 0, sizeof(identity));
    identity.User = reinterpret_cast<unsigned char*>(user.data());
    identity.UserLength = static_cast<unsigned long>(user.size() - 1);
    identity.Domain = reinterpret_cast<unsigned char*>(domain.data());
    identity.DomainLength = static_cast<unsigned long>(domain.size() - 1);
    identity.Password = reinterpret_cast<unsigned char*>(password.data());
    identity.PasswordLength = static_cast<unsigned long>(password.size() - 1);
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;

    SECURITY_STATUS nStatus = m_pSecFuncTable->AcquireCredentialsHandleA(
        nullptr, g_szPackage, SECPKG_CRED_OUTBOUND, nullptr, &identity, nullptr, nullptr, &m_hCredential, &m_tsExpiry);
    WipeText(password);
    if (nStatus != SEC_E_OK) {
        return 0;
    }
    m_bHaveCredential = 1;
    return 1;
}

int CHttpProxy::NtlmStep1(std::string& strToken)
{
    TraceLine("CHttpProxy::NtlmStep1()\n");
    strToken.clear();
    if (m_pSecFuncTable == nullptr || m_bHaveCredential == 0 || m_pSecFuncTable->InitializeSecurityContextA == nullptr) {
        return 0;
    }
    std::vector<unsigned char> out(NTLM_TOKEN_BUFFER, 0);
    SecBuffer outBuffer;
    outBuffer.cbBuffer = NTLM_TOKEN_BUFFER;
    outBuffer.BufferType = SECBUFFER_TOKEN;
    outBuffer.pvBuffer = out.data();
    SecBufferDesc outDesc;
    outDesc.ulVersion = SECBUFFER_VERSION;
    outDesc.cBuffers = 1;
    outDesc.pBuffers = &outBuffer;

    SECURITY_STATUS nStatus = m_pSecFuncTable->InitializeSecurityContextA(
        &m_hCredential, nullptr, g_szPackage, NTLM_STEP1_REQUIREMENTS, 0, 0, nullptr, 0, &m_hContext, &outDesc,
        &m_ulContextAttr, &m_tsExpiry);
    // Any status without its top bit (SEC_E_OK, SEC_I_CONTINUE_NEEDED) is success.
    if (static_cast<ULONG>(nStatus) & 0x80000000UL) {
        return 0;
    }
    m_bHaveContext = 1;
    if (outBuffer.cbBuffer > NTLM_TOKEN_BUFFER) {
        return 0;
    }
    strToken = Base64EncodeText(out.data(), outBuffer.cbBuffer);
    return 1;
}

int CHttpProxy::NtlmStep2(const std::string& strReply, std::string& strToken)
{
    TraceLine("CHttpProxy::NtlmStep2()\n");
    strToken.clear();
    if (m_pSecFuncTable == nullptr || m_bHaveContext == 0 || m_pSecFuncTable->InitializeSecurityContextA == nullptr) {
        return 0;
    }
    // The challenge of "Proxy-Authenticate: NTLM ", decoded into storage
    // sized to fit it.
    std::vector<unsigned char> challenge;
    if (!ExtractNtlmChallenge(strReply.data(), strReply.size(), challenge)) {
        return 0;
    }
    unsigned char byEmpty = 0;
    SecBuffer inBuffer;
    inBuffer.cbBuffer = static_cast<ULONG>(challenge.size());
    inBuffer.BufferType = SECBUFFER_TOKEN;
    inBuffer.pvBuffer = challenge.empty() ? &byEmpty : challenge.data();
    SecBufferDesc inDesc;
    inDesc.ulVersion = SECBUFFER_VERSION;
    inDesc.cBuffers = 1;
    inDesc.pBuffers = &inBuffer;

    std::vector<unsigned char> out(NTLM_TOKEN_BUFFER, 0);
    SecBuffer outBuffer;
    outBuffer.cbBuffer = NTLM_TOKEN_BUFFER;
    outBuffer.BufferType = SECBUFFER_TOKEN;
    outBuffer.pvBuffer = out.data();
    SecBufferDesc outDesc;
    outDesc.ulVersion = SECBUFFER_VERSION;
    outDesc.cBuffers = 1;
    outDesc.pBuffers = &outBuffer;

    SECURITY_STATUS nStatus = m_pSecFuncTable->InitializeSecurityContextA(
        nullptr, &m_hContext, g_szPackage, 0, 0, 0, &inDesc, 0, &m_hContext, &outDesc, &m_ulContextAttr, &m_tsExpiry);
    if (static_cast<ULONG>(nStatus) & 0x80000000UL) {
        return 0;
    }
    if (outBuffer.cbBuffer > NTLM_TOKEN_BUFFER) {
        return 0;
    }
    strToken = Base64EncodeText(out.data(), outBuffer.cbBuffer);
    return 1;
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
