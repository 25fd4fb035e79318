/*
 * Judges a proxy's certificate and gives one verdict, that of the first test to fail.
 * CheckProxyCertificate has CheckChain build and judge the chain, then tests the certificate's own
 * dates, and last has NamesProxy compare its names with the host. An untrusted certificate is
 * therefore reported as such even when it is also expired or names another host. No state is kept
 * between calls, and each helper frees the stores, chains and decoded data it obtained.
 */
#include "httpsproxy/CertCheck.h"

#include <cstring>

#include "httpsproxy/CertName.h"

namespace {

// wininet.h's SECURITY_FLAG_IGNORE_CERT_CN_INVALID: the name is ours to check.
const DWORD kIgnoreCommonName = 0x00001000;

// Chain errors that refuse the certificate; revocation is not asked for, so
// its "unknown" bits are no fault.
const DWORD kTimeErrors = CERT_TRUST_IS_NOT_TIME_VALID;
// One of these bits is enough for CERT_UNTRUSTED, and they are tested before the time bit.
const DWORD kTrustErrors = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                           CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_CYCLIC |
                           CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_INVALID_BASIC_CONSTRAINTS |
                           CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_NAME_CONSTRAINTS;

// Looks for this exact certificate, not just one with the same subject. A store that cannot be
// opened counts as not holding it, and the flags keep the search from creating or changing a
// store.
bool InRootStore(PCCERT_CONTEXT pRoot, DWORD dwLocation)
{
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                      dwLocation | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, "Root");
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

CertVerdict CheckChain(PCCERT_CONTEXT pCert)
{
    char szServerAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR apUsages[] = {szServerAuth};
    CERT_CHAIN_PARA para;
    memset(&para, 0, sizeof(para));
    para.cbSize = sizeof(para);
    // The chain must be good for server authentication; if not, the usage bit in kTrustErrors is
    // set and refuses it.
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = apUsages;
    PCCERT_CHAIN_CONTEXT pChain = nullptr;
    // The proxy's own certificates (its store) supply the intermediates.
    if (!CertGetCertificateChain(nullptr, pCert, nullptr, pCert->hCertStore, &para, 0, nullptr, &pChain) ||
        pChain == nullptr) {
        return CERT_UNTRUSTED;
    }
    CertVerdict eVerdict = CERT_PASSED;
    DWORD dwErrors = pChain->TrustStatus.dwErrorStatus;
    // The two counts are tested before anything is indexed: with no elements, cElement - 1 below
    // would wrap round to a huge index.
    if (pChain->cChain == 0 || pChain->rgpChain[0]->cElement == 0 || (dwErrors & kTrustErrors) != 0) {
        eVerdict = CERT_UNTRUSTED;
    } else {
        const CERT_SIMPLE_CHAIN* pSimple = pChain->rgpChain[0];
        // Elements run from the certificate itself to the root: leaf, intermediate and root give
        // cElement 3 and index 2. A self-signed certificate is its own root at index 0, so it must
        // be in a Root store itself.
        PCCERT_CONTEXT pRoot = pSimple->rgpElement[pSimple->cElement - 1]->pCertContext;
        if (!InRootStore(pRoot, CERT_SYSTEM_STORE_CURRENT_USER) && !InRootStore(pRoot, CERT_SYSTEM_STORE_LOCAL_MACHINE)) {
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
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status;
        memset(&status, 0, sizeof(status));
        status.cbSize = sizeof(status);
        // A true return only means that the policy could be checked; its finding is in
        // status.dwError.
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, pChain, &policy, &status)) {
            eVerdict = CERT_UNTRUSTED;
        } else if (status.dwError != 0) {
            eVerdict = static_cast<HRESULT>(status.dwError) == CERT_E_EXPIRED ? CERT_EXPIRED : CERT_UNTRUSTED;
        }
    }
    // pRoot belongs to the chain, so the chain is freed only after the last use of both.
    CertFreeCertificateChain(pChain);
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

// Takes an int, so a value outside the enumeration is possible and gives "refused".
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
