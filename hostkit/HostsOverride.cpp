#include "hostkit/HostsOverride.h"

#include <stdlib.h>
#include <string.h>

namespace {

CRITICAL_SECTION g_csHostsOverride;
HostsTable* g_pHostsOverride = nullptr;

std::string Lower(const std::string& strName) {
    std::string strLower = strName;
    for (char& c : strLower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return strLower;
}

bool IsDigits(const std::string& str) {
    if (str.empty()) {
        return false;
    }
    for (char c : str) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Strict dotted quad: four decimal numbers 0 to 255.
bool ParseAddress(const std::string& strText, ULONG* pulIP) {
    unsigned char bytes[4];
    size_t nStart = 0;
    for (int i = 0; i < 4; ++i) {
        size_t nEnd = i < 3 ? strText.find('.', nStart) : strText.size();
        if (nEnd == std::string::npos) {
            return false;
        }
        std::string strPart = strText.substr(nStart, nEnd - nStart);
        if (!IsDigits(strPart) || strPart.size() > 3 || atoi(strPart.c_str()) > 255) {
            return false;
        }
        bytes[i] = static_cast<unsigned char>(atoi(strPart.c_str()));
        nStart = nEnd + 1;
    }
    ULONG ulIP = 0;
    memcpy(&ulIP, bytes, 4);  // the bytes in written order: network byte order
    *pulIP = ulIP;
    return true;
}

bool ParseCode(const std::string& strText, int* pnCode) {
    std::string strDigits = strText;
    bool bNegative = !strDigits.empty() && strDigits[0] == '-';
    if (bNegative) {
        strDigits.erase(0, 1);
    }
    if (!IsDigits(strDigits) || strDigits.size() > 10) {
        return false;
    }
    long long llCode = atoll(strDigits.c_str());
    if (llCode > 0x7FFFFFFFLL) {
        return false;
    }
    *pnCode = static_cast<int>(bNegative ? -llCode : llCode);
    return true;
}

std::vector<std::string> Tokens(const std::string& strLine) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < strLine.size()) {
        while (i < strLine.size() && (strLine[i] == ' ' || strLine[i] == '\t')) {
            ++i;
        }
        size_t nStart = i;
        while (i < strLine.size() && strLine[i] != ' ' && strLine[i] != '\t') {
            ++i;
        }
        if (i > nStart) {
            tokens.push_back(strLine.substr(nStart, i - nStart));
        }
    }
    return tokens;
}

// One line: ADDR, "-" or !CODE, then one or more names.
bool ParseLine(const std::string& strLine, HostsTable* pTable) {
    std::vector<std::string> tokens = Tokens(strLine.substr(0, strLine.find('#')));
    if (tokens.empty()) {
        return true;
    }
    if (tokens.size() < 2) {
        return false;  // an answer without a name
    }
    HostAnswer answer{HostAnswer::ADDRESSES, {}, 0};
    const std::string& strAnswer = tokens[0];
    if (strAnswer == "-") {
        answer.nKind = HostAnswer::NO_ADDRESS;
    } else if (strAnswer[0] == '!') {
        answer.nKind = HostAnswer::FAILURE;
        if (!ParseCode(strAnswer.substr(1), &answer.nError)) {
            return false;
        }
    } else {
        ULONG ulIP = 0;
        if (!ParseAddress(strAnswer, &ulIP)) {
            return false;
        }
        answer.ips.push_back(ulIP);
    }
    for (size_t i = 1; i < tokens.size(); ++i) {
        std::string strName = Lower(tokens[i]);
        auto it = pTable->find(strName);
        if (it == pTable->end()) {
            (*pTable)[strName] = answer;
        } else if (it->second.nKind == HostAnswer::ADDRESSES && answer.nKind == HostAnswer::ADDRESSES) {
            it->second.ips.push_back(answer.ips[0]);
        } else {
            return false;  // a name cannot both answer and fail, or fail twice
        }
    }
    return true;
}

}  // namespace

bool ParseHostsOverride(const char* pszText, HostsTable* pTable) {
    std::string strText = pszText;
    size_t nStart = 0;
    while (nStart <= strText.size()) {
        size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strText.size();
        }
        std::string strLine = strText.substr(nStart, nEnd - nStart);
        if (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        if (!ParseLine(strLine, pTable)) {
            return false;
        }
        nStart = nEnd + 1;
    }
    return true;
}

void InitHostsOverride() { InitializeCriticalSection(&g_csHostsOverride); }

bool SetHostsOverride(const char* pszText) {
    HostsTable* pTable = nullptr;
    if (pszText != nullptr) {
        pTable = new HostsTable;
        if (!ParseHostsOverride(pszText, pTable)) {
            delete pTable;
            return false;
        }
    }
    EnterCriticalSection(&g_csHostsOverride);
    HostsTable* pOld = g_pHostsOverride;
    g_pHostsOverride = pTable;
    LeaveCriticalSection(&g_csHostsOverride);
    delete pOld;
    return true;
}

bool FindHostsOverride(const char* pszName, HostAnswer* pAnswer) {
    bool bFound = false;
    EnterCriticalSection(&g_csHostsOverride);
    if (g_pHostsOverride != nullptr) {
        auto it = g_pHostsOverride->find(Lower(pszName));
        if (it != g_pHostsOverride->end()) {
            *pAnswer = it->second;
            bFound = true;
        }
    }
    LeaveCriticalSection(&g_csHostsOverride);
    return bFound;
}
