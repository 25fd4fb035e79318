#include "httpproxy/SspiNegotiate.h"

#include <cstring>
#include <new>

#include "httpproxy/Base64.h"
#include "tunnel/FieldText.h"
#include "tunnel/SecurityLibrary.h"

namespace {

char g_szPackage[] = "Negotiate";

// Mutual authentication (the proxy proves itself with the 200's token where
// it sends one) on a connection-oriented context. No delegation: the
// user's ticket-granting ticket never goes to the proxy.
const ULONG NEGOTIATE_REQUIREMENTS = ISC_REQ_MUTUAL_AUTH | ISC_REQ_CONNECTION;

// When the package gives no size of its own; Kerberos tickets with large
// group lists reach some 48 KB.
const ULONG NEGOTIATE_TOKEN_DEFAULT = 48256;
const ULONG NEGOTIATE_TOKEN_LIMIT = 65536;

// Any status without its top bit (SEC_E_OK, SEC_I_CONTINUE_NEEDED, ...) is success.
bool IsError(SECURITY_STATUS nStatus)
{
    return (static_cast<ULONG>(nStatus) & 0x80000000UL) != 0;
}

// Storage for a token, taken without exceptions and wiped before it goes;
// none for a size of 0.
class CTokenBuffer {
public:
    explicit CTokenBuffer(size_t nSize)
        : m_pData(nSize > 0 ? new (std::nothrow) unsigned char[nSize] : nullptr), m_nSize(nSize)
    {
        if (m_pData == nullptr) {
            m_nSize = 0;
        }
    }
    ~CTokenBuffer()
    {
        if (m_pData != nullptr) {
            WipeBytes(m_pData, m_nSize);
            delete[] m_pData;
        }
    }
    CTokenBuffer(const CTokenBuffer&) = delete;
    CTokenBuffer& operator=(const CTokenBuffer&) = delete;

    unsigned char* Data() { return m_pData; }
    size_t Size() const { return m_nSize; }

private:
    unsigned char* m_pData;
    size_t m_nSize;
};

// The domain as a Kerberos realm: realms are the upper-case form of the
// DNS domain, and MIT's KDC takes no other case (Windows' Kerberos
// upper-cases it too; NTLM ignores case). Only an all-ASCII text: a trail
// byte of a double-byte character may look like a letter.
bool CopyRealm(const char* pszDomain, char* pszRealm, size_t nSize)
{
    size_t nLen = strlen(pszDomain);
    if (nLen >= nSize) {
        return false;
    }
    bool bAscii = true;
    for (size_t i = 0; i < nLen; ++i) {
        if (static_cast<unsigned char>(pszDomain[i]) >= 0x80) {
            bAscii = false;
        }
    }
    for (size_t i = 0; i <= nLen; ++i) {
        char c = pszDomain[i];
        pszRealm[i] = bAscii && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return true;
}

}  // namespace

CSspiNegotiate::CSspiNegotiate()
    : m_hSecur32(nullptr), m_pFunctions(nullptr), m_bHaveCredential(false), m_bHaveContext(false), m_bComplete(false),
      m_nLastStatus(0), m_ulMaxToken(0)
{
    memset(&m_hCredential, 0, sizeof(m_hCredential));
    memset(&m_hContext, 0, sizeof(m_hContext));
    memset(m_szTarget, 0, sizeof(m_szTarget));
}

CSspiNegotiate::~CSspiNegotiate()
{
    End();
}

// The system directory's secur32.dll only: a DLL of that name beside the
// host's executable is no place to take credentials from.
int CSspiNegotiate::LoadInterface()
{
    m_hSecur32 = LoadSecurityLibrary(SECURITY_LIBRARY_SYSTEM, &m_pFunctions);
    if (m_pFunctions == nullptr || m_pFunctions->AcquireCredentialsHandleA == nullptr ||
        m_pFunctions->InitializeSecurityContextA == nullptr || m_pFunctions->DeleteSecurityContext == nullptr ||
        m_pFunctions->FreeCredentialsHandle == nullptr) {
        m_pFunctions = nullptr;
        return 0;
    }
    // The package's largest token sizes the output buffers.
    m_ulMaxToken = NEGOTIATE_TOKEN_DEFAULT;
    PSecPkgInfoA pInfo = nullptr;
    if (m_pFunctions->QuerySecurityPackageInfoA != nullptr &&
        m_pFunctions->QuerySecurityPackageInfoA(g_szPackage, &pInfo) == SEC_E_OK && pInfo != nullptr) {
        if (pInfo->cbMaxToken > 0 && pInfo->cbMaxToken <= NEGOTIATE_TOKEN_LIMIT) {
            m_ulMaxToken = pInfo->cbMaxToken;
        }
        if (m_pFunctions->FreeContextBuffer != nullptr) {
            m_pFunctions->FreeContextBuffer(pInfo);
        }
    }
    return 1;
}

int CSspiNegotiate::Begin(const char* pszHost, const char* pszUser, const char* pszPassword, const char* pszDomain)
{
    End();  // each attempt starts afresh
    memset(m_szTarget, 0, sizeof(m_szTarget));
    if (pszHost == nullptr || pszUser == nullptr || pszPassword == nullptr || pszDomain == nullptr) {
        return 0;
    }
    size_t nHost = strlen(pszHost);
    if (nHost == 0 || nHost > HOST_SIZE) {
        return 0;
    }
    // "HTTP/host": Wine's Kerberos takes no "HTTP@host".
    memcpy(m_szTarget, "HTTP/", 5);
    memcpy(m_szTarget + 5, pszHost, nHost + 1);

    if (!LoadInterface()) {
        End();
        return 0;
    }

    // An explicit identity only with a user name: an empty one means the
    // logged-on user, whose credentials SSPI finds itself.
    SEC_WINNT_AUTH_IDENTITY_A identity;
    memset(&identity, 0, sizeof(identity));
    char szRealm[REALM_SIZE];
    memset(szRealm, 0, sizeof(szRealm));
    void* pAuthData = nullptr;
    if (pszUser[0] != '\0') {
        if (!CopyRealm(pszDomain, szRealm, sizeof(szRealm))) {
            End();
            return 0;
        }
        identity.User = reinterpret_cast<unsigned char*>(const_cast<char*>(pszUser));
        identity.UserLength = static_cast<unsigned long>(strlen(pszUser));
        identity.Domain = reinterpret_cast<unsigned char*>(szRealm);
        identity.DomainLength = static_cast<unsigned long>(strlen(szRealm));
        identity.Password = reinterpret_cast<unsigned char*>(const_cast<char*>(pszPassword));
        identity.PasswordLength = static_cast<unsigned long>(strlen(pszPassword));
        identity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
        pAuthData = &identity;
    }
    TimeStamp tsExpiry;
    memset(&tsExpiry, 0, sizeof(tsExpiry));
    SECURITY_STATUS nStatus = m_pFunctions->AcquireCredentialsHandleA(
        nullptr, g_szPackage, SECPKG_CRED_OUTBOUND, nullptr, pAuthData, nullptr, nullptr, &m_hCredential, &tsExpiry);
    WipeBytes(&identity, sizeof(identity));
    WipeBytes(szRealm, sizeof(szRealm));
    m_nLastStatus = static_cast<long>(nStatus);
    if (nStatus != SEC_E_OK) {
        memset(&m_hCredential, 0, sizeof(m_hCredential));
        End();
        m_nLastStatus = static_cast<long>(nStatus);
        return 0;
    }
    m_bHaveCredential = true;
    return 1;
}

// One call of InitializeSecurityContextA with the Base64 token pIn (none
// when nIn is 0); pToken, when given, receives the Base64 output.
int CSspiNegotiate::Leg(const char* pIn, size_t nIn, CSecretText* pToken)
{
    if (m_pFunctions == nullptr || !m_bHaveCredential || m_bComplete || (pIn == nullptr && nIn > 0) ||
        nIn > static_cast<size_t>(0x7FFFFFFF)) {
        return STEP_FAILED;
    }
    // A later leg needs the proxy's token; only the first goes without one.
    if (m_bHaveContext && nIn == 0) {
        return STEP_FAILED;
    }

    SecBuffer inBuffer;
    SecBufferDesc inDesc;
    memset(&inBuffer, 0, sizeof(inBuffer));
    memset(&inDesc, 0, sizeof(inDesc));
    int nMax = nIn > 0 ? Base64DecodedMaxLength(static_cast<int>(nIn)) : 0;
    if (nMax < 0) {
        return STEP_FAILED;
    }
    CTokenBuffer input(static_cast<size_t>(nMax));
    if (nIn > 0) {
        int nDecoded = 0;
        if (input.Data() == nullptr || !Base64Decode(pIn, static_cast<int>(nIn), input.Data(), &nDecoded) ||
            nDecoded <= 0) {
            return STEP_FAILED;
        }
        inBuffer.cbBuffer = static_cast<ULONG>(nDecoded);
        inBuffer.BufferType = SECBUFFER_TOKEN;
        inBuffer.pvBuffer = input.Data();
        inDesc.ulVersion = SECBUFFER_VERSION;
        inDesc.cBuffers = 1;
        inDesc.pBuffers = &inBuffer;
    }

    CTokenBuffer output(m_ulMaxToken);
    if (output.Data() == nullptr) {
        return STEP_FAILED;
    }
    SecBuffer outBuffer;
    outBuffer.cbBuffer = m_ulMaxToken;
    outBuffer.BufferType = SECBUFFER_TOKEN;
    outBuffer.pvBuffer = output.Data();
    SecBufferDesc outDesc;
    outDesc.ulVersion = SECBUFFER_VERSION;
    outDesc.cBuffers = 1;
    outDesc.pBuffers = &outBuffer;

    ULONG ulAttr = 0;
    TimeStamp tsExpiry;
    memset(&tsExpiry, 0, sizeof(tsExpiry));
    SECURITY_STATUS nStatus = m_pFunctions->InitializeSecurityContextA(
        &m_hCredential, m_bHaveContext ? &m_hContext : nullptr, m_szTarget, NEGOTIATE_REQUIREMENTS, 0,
        SECURITY_NATIVE_DREP, nIn > 0 ? &inDesc : nullptr, 0, &m_hContext, &outDesc, &ulAttr, &tsExpiry);
    m_nLastStatus = static_cast<long>(nStatus);
    if (IsError(nStatus)) {
        return STEP_FAILED;
    }
    m_bHaveContext = true;
    if (nStatus == SEC_I_COMPLETE_NEEDED || nStatus == SEC_I_COMPLETE_AND_CONTINUE) {
        if (m_pFunctions->CompleteAuthToken == nullptr) {
            return STEP_FAILED;
        }
        SECURITY_STATUS nComplete = m_pFunctions->CompleteAuthToken(&m_hContext, &outDesc);
        if (IsError(nComplete)) {
            m_nLastStatus = static_cast<long>(nComplete);
            return STEP_FAILED;
        }
    }
    bool bContinue = nStatus == SEC_I_CONTINUE_NEEDED || nStatus == SEC_I_COMPLETE_AND_CONTINUE;
    if (pToken != nullptr && outBuffer.cbBuffer > 0) {
        if (outBuffer.cbBuffer > m_ulMaxToken) {
            return STEP_FAILED;
        }
        int nChars = Base64EncodedLength(static_cast<int>(outBuffer.cbBuffer));
        int nWritten = 0;
        if (nChars < 0 || !pToken->ReserveMore(static_cast<size_t>(nChars)) ||
            !Base64Encode(output.Data(), static_cast<int>(outBuffer.cbBuffer), pToken->Tail(), &nWritten)) {
            pToken->Clear();
            return STEP_FAILED;
        }
        pToken->Grow(static_cast<size_t>(nWritten));
    }
    if (bContinue) {
        return STEP_CONTINUE;
    }
    m_bComplete = true;
    return STEP_COMPLETE;
}

int CSspiNegotiate::Step(const char* pIn, size_t nIn, CSecretText& token)
{
    token.Clear();
    int nResult = Leg(pIn, nIn, &token);
    if (nResult == STEP_FAILED) {
        token.Clear();
    } else if (nResult == STEP_CONTINUE && token.Empty()) {
        // SSPI wants an answer to nothing it sent.
        nResult = STEP_FAILED;
    }
    return nResult;
}

int CSspiNegotiate::Verify(const char* pIn, size_t nIn)
{
    if (pIn == nullptr || nIn == 0 || m_bComplete) {
        return 1;
    }
    // A mutual-auth answer completes the context without a token to send.
    CSecretText rest;
    return Leg(pIn, nIn, &rest) != STEP_FAILED ? 1 : 0;
}

void CSspiNegotiate::End()
{
    if (m_pFunctions != nullptr) {
        if (m_bHaveContext) {
            m_pFunctions->DeleteSecurityContext(&m_hContext);
        }
        if (m_bHaveCredential) {
            m_pFunctions->FreeCredentialsHandle(&m_hCredential);
        }
    }
    m_bHaveContext = false;
    m_bHaveCredential = false;
    m_bComplete = false;
    memset(&m_hContext, 0, sizeof(m_hContext));
    memset(&m_hCredential, 0, sizeof(m_hCredential));
    m_pFunctions = nullptr;
    m_ulMaxToken = 0;
    if (m_hSecur32 != nullptr) {
        FreeLibrary(m_hSecur32);
        m_hSecur32 = nullptr;
    }
}
