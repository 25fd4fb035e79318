/*
 * Plays the accepting side of a Kerberos handshake through SSPI. The constructor acquires an
 * inbound credential, Accept runs each decoded token through the security context and encodes the
 * reply, and the destructor releases what was obtained. Two flags record which handles are valid.
 */
#include "tests/support/KerberosService.h"

#include <vector>

#include "tests/native/HttpProxyText.h"

namespace strandtest {

KerberosService::KerberosService()
{
    TimeStamp expiry;
    m_haveCredential = AcquireCredentialsHandleA(nullptr, const_cast<char*>("Kerberos"), SECPKG_CRED_INBOUND, nullptr,
                                                 nullptr, nullptr, nullptr, &m_credential, &expiry) == SEC_E_OK;
}

KerberosService::~KerberosService()
{
    if (m_haveContext) DeleteSecurityContext(&m_context);
    if (m_haveCredential) FreeCredentialsHandle(&m_credential);
}

SECURITY_STATUS KerberosService::Accept(const std::string& token, std::string& answer)
{
    std::vector<unsigned char> in = Base64DecodeBytes(token.data(), token.size());
    SecBuffer inBuffer{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
    std::vector<unsigned char> out(65536);
    SecBuffer outBuffer{static_cast<ULONG>(out.size()), SECBUFFER_TOKEN, out.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
    ULONG attributes = 0;
    TimeStamp expiry;
    // The first call passes no existing context and has m_context filled in; later calls pass it
    // back in.
    SECURITY_STATUS status =
        AcceptSecurityContext(&m_credential, m_haveContext ? &m_context : nullptr, &inDesc, ASC_REQ_MUTUAL_AUTH,
                              SECURITY_NATIVE_DREP, &m_context, &outDesc, &attributes, &expiry);
    // Once set, the flag stays set, so a context is still deleted after a later token is refused.
    m_haveContext = m_haveContext || status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
    answer = Base64EncodeText(out.data(), outBuffer.cbBuffer);
    return status;
}

std::string WithOneByteChanged(const std::string& base64)
{
    std::vector<unsigned char> raw = Base64DecodeBytes(base64.data(), base64.size());
    // XOR with a non-zero value is sure to alter the byte. The token must decode to at least one
    // byte.
    raw[raw.size() / 2] ^= 0x5A;
    return Base64EncodeText(raw.data(), raw.size());
}

}  // namespace strandtest
