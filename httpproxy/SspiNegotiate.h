// Negotiate (SPNEGO: Kerberos, or NTLM inside it) for the HTTP tunnel,
// through the security support provider interface of the system's
// secur32.dll, loaded at run time. One object serves one proxy connection:
//
//   Begin   LoadLibraryA, InitSecurityInterfaceA, AcquireCredentialsHandleA
//   Step    InitializeSecurityContextA, once per leg   -> the token to send
//   Verify  InitializeSecurityContextA with the 200's token (mutual auth)
//   End     DeleteSecurityContext, FreeCredentialsHandle, FreeLibrary
//
// Tokens travel as Base64 text, the value of "Proxy-Authorization:
// Negotiate <token>" and of the proxy's "Proxy-Authenticate: Negotiate
// <token>". Every buffer that held a token or a password is wiped; nothing
// here allocates with exceptions or writes a trace line.
#pragma once

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include <cstddef>

#include "tunnel/SecretText.h"

class CSspiNegotiate {
public:
    // Step's outcome.
    enum {
        STEP_FAILED = 0,    // SSPI refused: this Negotiate attempt is over
        STEP_CONTINUE = 1,  // send the token, the proxy's answer is the next leg
        STEP_COMPLETE = 2,  // the context is made; a token, when given, still goes out
    };
    // The longest host name of a target ("HTTP/" and the proxy's host), and
    // the room for a domain with its NUL (as wide as the record's field).
    enum { HOST_SIZE = 256, REALM_SIZE = 260 };

    CSspiNegotiate();
    ~CSspiNegotiate();
    CSspiNegotiate(const CSspiNegotiate&) = delete;
    CSspiNegotiate& operator=(const CSspiNegotiate&) = delete;

    // Starts afresh for the target "HTTP/<pszHost>" (the proxy's host as the
    // record gives it) with outbound credentials of the package "Negotiate":
    // the explicit identity pszUser, pszPassword, pszDomain (the realm, for
    // Kerberos, upper-cased when it is ASCII) when pszUser is not empty; the
    // logged-on user's own (the Kerberos ticket cache) when it is. The texts
    // are read, not kept. 1 on success; 0 (with End done) when the host is
    // empty or too long, a text is null, the domain is too long, or SSPI has
    // no such credentials.
    int Begin(const char* pszHost, const char* pszUser, const char* pszPassword, const char* pszDomain);

    // One leg: pIn[0..nIn) is the proxy's Base64 token (none, nullptr and 0,
    // for the first leg). token is cleared and receives the Base64 token to
    // send, which may be empty when SSPI has nothing more to say.
    int Step(const char* pIn, size_t nIn, CSecretText& token);

    // The token a 200 carried (mutual authentication). 1 when there is none,
    // when the context was already complete (nothing more SSPI can check),
    // or when it completes the context; 0 when SSPI refuses it.
    int Verify(const char* pIn, size_t nIn);

    bool IsComplete() const { return m_bComplete; }
    // The status of the last SSPI call, for a trace line (no secret in it).
    long LastStatus() const { return m_nLastStatus; }
    // "HTTP/<host>" of the last Begin ("" before one).
    const char* TargetName() const { return m_szTarget; }

    // Gives back context, credentials and the library.
    void End();

private:
    int LoadInterface();
    int Leg(const char* pIn, size_t nIn, CSecretText* pToken);

    HMODULE m_hSecur32;
    PSecurityFunctionTableA m_pFunctions;
    CredHandle m_hCredential;
    CtxtHandle m_hContext;
    bool m_bHaveCredential;
    bool m_bHaveContext;
    bool m_bComplete;
    long m_nLastStatus;
    ULONG m_ulMaxToken;
    char m_szTarget[sizeof("HTTP/") + HOST_SIZE];
};
