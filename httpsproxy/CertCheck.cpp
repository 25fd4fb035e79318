#include "httpsproxy/CertCheck.h"

#include <cstring>

#include "httpsproxy/CertName.h"

namespace {

// wininet.h's SECURITY_FLAG_IGNORE_CERT_CN_INVALID: the name is ours to check.
const DWORD kIgnoreCommonName = 0x00001000;

// Chain errors that refuse the certificate. A revocation status that
// cannot be told (its "unknown" and "offline" bits) is no fault.
const DWORD kTimeErrors = CERT_TRUST_IS_NOT_TIME_VALID;
const DWORD kTrustErrors = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                           CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC |
                           CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_INVALID_BASIC_CONSTRAINTS |
                           CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_NAME_CONSTRAINTS;

// No issuer is fetched: the chain is built from what is on the machine.
const DWORD kChainFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
// Revocation from what is on the machine only, the root left out (nothing
// revokes a root but its removal).
const DWORD kRevocationFlags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;

bool InStore(PCCERT_CONTEXT pRoot, DWORD dwLocation, const char* pszStore)
{
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                      dwLocation | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, pszStore);
    if (hStore == nullptr) {
        return false;
    }
    PCCERT_CONTEXT pFound =
        CertFindCertificateInStore(hStore, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, pRoot, nullptr);
    bool bFound = pFound != nullptr;
    if (pFound != nullptr) {
        CertFreeCertificateContext(pFound);
    }
    CertCloseStore(hStore, 0);
    return bFound;
}

bool InAnyStore(PCCERT_CONTEXT pRoot, const char* pszStore)
{
    return InStore(pRoot, CERT_SYSTEM_STORE_CURRENT_USER, pszStore) ||
           InStore(pRoot, CERT_SYSTEM_STORE_LOCAL_MACHINE, pszStore);
}

// The stores the chain takes its intermediates, roots and CRLs from: the
// proxy's own certificates, and the CA (where CRLs on the machine are
// kept) and AuthRoot stores of the user and the machine.
HCERTSTORE OpenChainStores(HCERTSTORE hProxyStore)
{
    HCERTSTORE hCollection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (hCollection == nullptr) {
        return nullptr;
    }
    if (hProxyStore != nullptr) {
        CertAddStoreToCollection(hCollection, hProxyStore, 0, 0);
    }
    const DWORD aLocations[] = {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE};
    const char* apNames[] = {"CA", "AuthRoot"};
    for (DWORD dwLocation : aLocations) {
        for (const char* pszName : apNames) {
            HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                              dwLocation | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
                                              pszName);
            if (hStore != nullptr) {
                CertAddStoreToCollection(hCollection, hStore, 0, 0);
                CertCloseStore(hStore, 0);  // the collection keeps it open
            }
        }
    }
    return hCollection;
}

// The certificate names an OCSP responder. Wine's revocation provider asks
// it over the network even when told to use the cache only, which would
// hold the host's thread: for such a chain the revocation check is ours
// alone (RevokedByCrlOnMachine).
bool HasOcspUrl(PCCERT_CONTEXT pCert)
{
    PCERT_EXTENSION pExt = CertFindExtension(szOID_AUTHORITY_INFO_ACCESS, pCert->pCertInfo->cExtension,
                                             pCert->pCertInfo->rgExtension);
    if (pExt == nullptr) {
        return false;
    }
    CERT_AUTHORITY_INFO_ACCESS* pInfo = nullptr;
    DWORD cbInfo = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_AUTHORITY_INFO_ACCESS, pExt->Value.pbData, pExt->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &pInfo, &cbInfo) ||
        pInfo == nullptr) {
        return true;  // unreadable: taken as the worst case
    }
    bool bOcsp = false;
    for (DWORD i = 0; i < pInfo->cAccDescr && !bOcsp; ++i) {
        bOcsp = pInfo->rgAccDescr[i].pszAccessMethod != nullptr &&
                strcmp(pInfo->rgAccDescr[i].pszAccessMethod, szOID_PKIX_OCSP) == 0;
    }
    LocalFree(pInfo);
    return bOcsp;
}

// Any of the certificates the proxy sent names an OCSP responder.
bool ProxySentOcspUrl(PCCERT_CONTEXT pCert)
{
    if (HasOcspUrl(pCert)) {
        return true;
    }
    PCCERT_CONTEXT pSent = nullptr;
    while (pCert->hCertStore != nullptr &&
           (pSent = CertEnumCertificatesInStore(pCert->hCertStore, pSent)) != nullptr) {
        if (HasOcspUrl(pSent)) {
            CertFreeCertificateContext(pSent);
            return true;
        }
    }
    return false;
}

// A CRL in the stores, signed by the issuer, lists a certificate of the
// chain below its root.
bool RevokedByCrlOnMachine(const CERT_SIMPLE_CHAIN* pSimple, HCERTSTORE hStores)
{
    for (DWORD i = 0; i + 1 < pSimple->cElement; ++i) {
        PCCERT_CONTEXT pSubject = pSimple->rgpElement[i]->pCertContext;
        PCCERT_CONTEXT pIssuer = pSimple->rgpElement[i + 1]->pCertContext;
        PCCRL_CONTEXT pCrl = nullptr;
        while ((pCrl = CertFindCRLInStore(hStores, X509_ASN_ENCODING, CRL_FIND_ISSUED_BY_SIGNATURE_FLAG,
                                          CRL_FIND_ISSUED_BY, pIssuer, pCrl)) != nullptr) {
            PCRL_ENTRY pEntry = nullptr;
            if (CertFindCertificateInCRL(pSubject, pCrl, 0, nullptr, &pEntry) && pEntry != nullptr) {
                CertFreeCRLContext(pCrl);
                return true;
            }
        }
    }
    return false;
}

CertVerdict CheckChain(PCCERT_CONTEXT pCert)
{
    char szServerAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR apUsages[] = {szServerAuth};
    CERT_CHAIN_PARA para;
    memset(&para, 0, sizeof(para));
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = apUsages;
    PCCERT_CHAIN_CONTEXT pChain = nullptr;
    HCERTSTORE hStores = OpenChainStores(pCert->hCertStore);
    if (hStores == nullptr) {
        return CERT_UNTRUSTED;
    }
    DWORD dwFlags = ProxySentOcspUrl(pCert) ? kChainFlags : kChainFlags | kRevocationFlags;
    if (!CertGetCertificateChain(nullptr, pCert, nullptr, hStores, &para, dwFlags, nullptr, &pChain) ||
        pChain == nullptr) {
        CertCloseStore(hStores, 0);
        return CERT_UNTRUSTED;
    }
    CertVerdict eVerdict = CERT_PASSED;
    DWORD dwErrors = pChain->TrustStatus.dwErrorStatus;
    bool bAuthRoot = false;
    if (pChain->cChain == 0 || pChain->rgpChain[0]->cElement == 0) {
        eVerdict = CERT_UNTRUSTED;
    } else {
        const CERT_SIMPLE_CHAIN* pSimple = pChain->rgpChain[0];
        PCCERT_CONTEXT pRoot = pSimple->rgpElement[pSimple->cElement - 1]->pCertContext;
        // A root of AuthRoot alone is one the chain engine may not know
        // (Wine's does not): trusted here all the same.
        bAuthRoot = !InAnyStore(pRoot, "Root") && InAnyStore(pRoot, "AuthRoot");
        DWORD dwTrustErrors = bAuthRoot ? kTrustErrors & ~CERT_TRUST_IS_UNTRUSTED_ROOT : kTrustErrors;
        if ((dwErrors & CERT_TRUST_IS_REVOKED) != 0 || RevokedByCrlOnMachine(pSimple, hStores)) {
            eVerdict = CERT_REVOKED;
        } else if ((dwErrors & dwTrustErrors) != 0 || (!bAuthRoot && !InAnyStore(pRoot, "Root"))) {
            eVerdict = CERT_UNTRUSTED;
        } else if ((dwErrors & kTimeErrors) != 0) {
            eVerdict = CERT_EXPIRED;
        }
    }
    if (eVerdict == CERT_PASSED) {
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl;
        memset(&ssl, 0, sizeof(ssl));
        ssl.cbSize = sizeof(ssl);
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.fdwChecks = kIgnoreCommonName;
        CERT_CHAIN_POLICY_PARA policy;
        memset(&policy, 0, sizeof(policy));
        policy.cbSize = sizeof(policy);
        // An unknown revocation status passes, a revoked one does not.
        policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status;
        memset(&status, 0, sizeof(status));
        status.cbSize = sizeof(status);
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, pChain, &policy, &status)) {
            eVerdict = CERT_UNTRUSTED;
        } else {
            HRESULT hr = static_cast<HRESULT>(status.dwError);
            if (hr == CERT_E_EXPIRED) {
                eVerdict = CERT_EXPIRED;
            } else if (hr == CRYPT_E_REVOKED) {
                eVerdict = CERT_REVOKED;
            } else if (hr == CRYPT_E_NO_REVOCATION_CHECK || hr == CRYPT_E_REVOCATION_OFFLINE ||
                       hr == CERT_E_REVOCATION_FAILURE || (hr == CERT_E_UNTRUSTEDROOT && bAuthRoot)) {
                // Unknown status; a root the chain engine does not know.
            } else if (hr != 0) {
                eVerdict = CERT_UNTRUSTED;
            }
        }
    }
    CertFreeCertificateChain(pChain);
    CertCloseStore(hStores, 0);
    return eVerdict;
}

// A DNS name of the certificate as ASCII; false for any other character.
bool NarrowName(LPCWSTR pwsz, char* psz, size_t nSize, size_t* pnLen)
{
    size_t n = 0;
    for (; pwsz[n] != 0; ++n) {
        // One place is kept for the NUL, so a 256-byte buffer takes 255 characters. The range test
        // comes before the cast, which would otherwise cut U+0161 down to 0x61, a plain 'a'.
        if (n + 1 >= nSize || pwsz[n] < 0x21 || pwsz[n] > 0x7E) {
            return false;
        }
        psz[n] = static_cast<char>(pwsz[n]);
    }
    psz[n] = '\0';
    *pnLen = n;
    return true;
}

bool NamesProxy(PCCERT_CONTEXT pCert, const char* pszProxyHost)
{
    PCERT_EXTENSION pExt =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, pCert->pCertInfo->cExtension, pCert->pCertInfo->rgExtension);
    if (pExt == nullptr) {
        return false;
    }
    // The decoder allocates one block for the list and all it points to, so a single LocalFree
    // after the loop releases it.
    CERT_ALT_NAME_INFO* pInfo = nullptr;
    DWORD cbInfo = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, pExt->Value.pbData, pExt->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &pInfo, &cbInfo) ||
        pInfo == nullptr) {
        return false;
    }
    uint8_t aAddress[4];
    // The form of the host decides which entries count: a dotted address is compared with IP
    // entries only, so a DNS entry spelling the same digits does not match.
    bool bAddress = ParseDottedAddress(pszProxyHost, aAddress);
    bool bMatch = false;
    for (DWORD i = 0; i < pInfo->cAltEntry && !bMatch; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = pInfo->rgAltEntry[i];
        if (bAddress) {
            // The length is tested before memcmp; a 16-byte IPv6 entry is passed over.
            bMatch = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == 4 &&
                     memcmp(entry.IPAddress.pbData, aAddress, 4) == 0;
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName != nullptr) {
            char szName[256];
            size_t nName = 0;
            // A name that cannot be narrowed is no match, but the loop goes on to the next entry.
            bMatch = NarrowName(entry.pwszDNSName, szName, sizeof(szName), &nName) &&
                     CertDnsNameMatches(szName, nName, pszProxyHost);
        }
    }
    LocalFree(pInfo);
    return bMatch;
}

}  // namespace

const char* CertVerdictText(int nVerdict)
{
    switch (nVerdict) {
    case CERT_PASSED:
        return "passed";
    case CERT_UNTRUSTED:
        return "untrusted issuer";
    case CERT_EXPIRED:
        return "expired";
    case CERT_NAME_MISMATCH:
        return "name mismatch";
    case CERT_REVOKED:
        return "revoked";
    }
    return "refused";
}

CertVerdict CheckProxyCertificate(PCCERT_CONTEXT pCert, const char* pszProxyHost)
{
    if (pCert == nullptr || pCert->pCertInfo == nullptr || pszProxyHost == nullptr) {
        return CERT_UNTRUSTED;
    }
    CertVerdict eVerdict = CheckChain(pCert);
    if (eVerdict != CERT_PASSED) {
        return eVerdict;
    }
    // The result is -1 before the validity period and 1 after it; both are reported as
    // CERT_EXPIRED. The null time means now.
    if (CertVerifyTimeValidity(nullptr, pCert->pCertInfo) != 0) {
        return CERT_EXPIRED;
    }
    return NamesProxy(pCert, pszProxyHost) ? CERT_PASSED : CERT_NAME_MISMATCH;
}
