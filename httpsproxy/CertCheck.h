// The proxy's certificate, checked by Strand itself after the TLS handshake
// (Schannel runs with manual validation, and Wine's own check accepts any
// certificate and any name):
//
//   the chain, built from the certificates the proxy sent, must end in a
//   root of the Root or AuthRoot store (where Windows keeps the roots it
//   updates itself) of the current user or of the machine, and pass the SSL
//   chain policy (server authentication);
//   no certificate of it but the root may be revoked by what the machine
//   already knows (CRLs in its stores, what is cached): nothing is fetched,
//   and a status that cannot be told passes, as browsers do offline;
//   the certificate must be valid now (neither expired nor not yet valid);
//   the subjectAltName must name the proxy: an IP address equal to the
//   proxy's when the proxy is given as a dotted address, else a DNS name
//   (CertDnsNameMatches). The subject's common name is not looked at.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

enum CertVerdict {
    CERT_PASSED = 0,
    CERT_UNTRUSTED,      // no chain to a trusted root, or the chain policy refused it
    CERT_EXPIRED,        // expired or not yet valid (the certificate or its chain)
    CERT_NAME_MISMATCH,  // the subjectAltName does not name the proxy
    CERT_REVOKED,        // revoked, by a CRL or status already on the machine
};

// The words for a verdict: "untrusted issuer", "expired", "name mismatch",
// "revoked".
const char* CertVerdictText(int nVerdict);

CertVerdict CheckProxyCertificate(PCCERT_CONTEXT pCert, const char* pszProxyHost);
