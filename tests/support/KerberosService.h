// The proxy's side of Kerberos in a test process: the service's key from
// the kdc peer's keytab (KRB5_KTNAME, set by negotiate_test.sh). Link
// secur32 to use it.
#pragma once

#include <windows.h>
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <security.h>
#include <sspi.h>

#include <string>

namespace strandtest {

class KerberosService {
public:
    KerberosService();
    ~KerberosService();
    KerberosService(const KerberosService&) = delete;
    KerberosService& operator=(const KerberosService&) = delete;

    bool Ready() const { return m_haveCredential; }

    // The client's Base64 token in, the service's answer (Base64) out; the
    // status. A later call goes on with the context of the first.
    SECURITY_STATUS Accept(const std::string& token, std::string& answer);

private:
    CredHandle m_credential{};
    CtxtHandle m_context{};
    bool m_haveCredential = false;
    bool m_haveContext = false;
};

// The Base64 token with one byte in its middle changed: a proof that must
// be refused.
std::string WithOneByteChanged(const std::string& base64);

}  // namespace strandtest
