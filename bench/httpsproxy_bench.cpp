// The HTTPS tunnel against squid's TLS port, measured side by side in one
// run: a 64 MB download from a target of this program's own (a loopback
// thread that sends 64 MB on each connection) through squid_tls, by Strand's
// OBJTYPE_HTTPS_PROXY against a plain blocking Schannel client of its own
// (64 KB reads, the same CONNECT through the same squid), median of
// alternating rounds. bench/run.sh starts squid_tls; without it the bench
// says so and measures nothing.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchCommon.h"
#include "module/NetInterfaces.h"
#include "module/ProxyInfo.h"
#include "tests/support/Loopback.h"

using bench::Median;
using bench::Pump;
using bench::PumpUntil;
using bench::Verdict;

namespace {

// Milliseconds.
double Now()
{
    // The qualification is needed: a plain Now() here would call this function again without end.
    return bench::Now() * 1000.0;
}

// Both the amount the target sends and the amount each client must receive, so the two sides
// cannot disagree.
const size_t kTotal = 64 * 1024 * 1024;
// Odd, so the median is one measured round, the third of five in order.
const int kRounds = 5;

// Filled in by main before any download; null means that the DLL or its CreateObject is absent.
INetSocket*(__cdecl* g_create)(unsigned) = nullptr;
// secur32's functions, loaded at run time as Strand loads them.
PSecurityFunctionTableA g_sspi = nullptr;

// ---- the target: 64 MB to every connection -------------------------------

struct Source {
    SOCKET listenSocket = INVALID_SOCKET;
    USHORT port = 0;
    static DWORD WINAPI Serve(LPVOID p)
    {
        // The socket value itself travels in the thread parameter, so there is nothing to allocate
        // or free.
        SOCKET c = reinterpret_cast<SOCKET>(p);
        std::vector<char> block(65536);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        size_t sent = 0;
        // A partial send only advances the count, and the next send starts at the head of the
        // block again. The total may therefore pass 64 MB slightly, which is why the receivers
        // test for at least kTotal.
        while (sent < kTotal) {
            int n = send(c, block.data(), static_cast<int>(block.size()), 0);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        // Announces the end of the data but keeps the receiving side open.
        shutdown(c, SD_SEND);
        char buf[256];
        // Reads until the peer closes or fails. Closing with unread input could reset the
        // connection and lose the tail of the download.
        while (recv(c, buf, sizeof(buf), 0) > 0) {
        }
        closesocket(c);
        return 0;
    }
    static DWORD WINAPI Accept(LPVOID p)
    {
        auto* self = static_cast<Source*>(p);
        for (;;) {
            SOCKET c = accept(self->listenSocket, nullptr, nullptr);
            if (c == INVALID_SOCKET) break;
            // Each connection gets its own thread, so a client still draining does not hold up the
            // next round.
            CloseHandle(CreateThread(nullptr, 0, Serve, reinterpret_cast<LPVOID>(c), 0, nullptr));
        }
        return 0;
    }
    // The listening socket is set before the thread that uses it starts. The thread keeps a raw
    // pointer to this object, so main lets it live until the program ends.
    Source()
    {
        listenSocket = strandtest::ListenLoopback(SOCK_STREAM, &port);
        CloseHandle(CreateThread(nullptr, 0, Accept, this, 0, nullptr));
    }
};


// ---- Strand -------------------------------------------------------------------

struct Handler : INetEventHandler {
    // The callbacks only count. StrandDownload reads these plain integers while it pumps, so they
    // rely on the callbacks running on that same thread.
    int Initialize() override { return 1; }
    int OnConnectSuccess() override { ++success; return 1; }
    int OnConnectFail(int) override { ++fail; return 1; }
    int OnReceived(const char*, int nLen) override { received += static_cast<size_t>(nLen); return 1; }
    int OnClosed(int) override { ++closed; return 1; }
    int success = 0, fail = 0, closed = 0;
    size_t received = 0;
};

// Returns MB/s, or -1 when the tunnel does not open or the download falls short.
double StrandDownload(USHORT proxy, USHORT target)
{
    PROXYINFO info;
    // Leaves each field that is not set below at zero, the user name and password included.
    memset(&info, 0, sizeof(info));
    strcpy(info.szProxyHost, "127.0.0.1");
    info.ushProxyPort = proxy;
    Handler h;
    INetSocket* p = g_create(OBJTYPE_HTTPS_PROXY);
    if (p == nullptr || !p->Create(&info, &h)) return -1;
    p->Connect(const_cast<char*>("127.0.0.1"), target);
    double rate = -1;
    // A failure or a close ends the wait as well, so a refused tunnel is noticed at once instead
    // of after 30 seconds.
    if (PumpUntil([&] { return h.success + h.fail + h.closed > 0; }, 30000) && h.success == 1) {
        // Starts after the tunnel is open, so the TLS handshake and the CONNECT stay out of the
        // rate.
        double start = Now();
        // A close ends the wait early, but the download still counts if all the bytes had arrived
        // by then.
        if (PumpUntil([&] { return h.received >= kTotal || h.closed > 0; }, 300000) && h.received >= kTotal) {
            // 64 MB in 800 ms gives 80 MB/s.
            rate = kTotal / 1048576.0 / ((Now() - start) / 1000.0);
        }
    }
    // Runs on success and failure alike once the object is created. The handler is a local, so the
    // worker should be gone before this function returns; the wait for it is limited to 10
    // seconds.
    p->Disconnect();
    PumpUntil([&] { return p->IsThreadQuit() == 1; }, 10000);
    p->Release();
    return rate;
}

// ---- a plain blocking Schannel client ---------------------------------------

struct PlainTls {
    SOCKET s = INVALID_SOCKET;
    CredHandle cred{};
    CtxtHandle ctx{};
    // Tell the destructor which handles really exist, since Open can fail halfway.
    bool haveCred = false, haveCtx = false;
    // Record header and trailer sizes, known only once the handshake is done. Write depends on
    // them, so Open must have succeeded first.
    SecPkgContext_StreamSizes sizes{};
    std::string in;  // undecrypted bytes

    // Frees in the reverse order of creation, the context before its credentials. The early
    // returns in PlainDownload rely on this for their cleanup.
    ~PlainTls()
    {
        if (haveCtx) g_sspi->DeleteSecurityContext(&ctx);
        if (haveCred) g_sspi->FreeCredentialsHandle(&cred);
        if (s != INVALID_SOCKET) closesocket(s);
    }
    // Appends to what is already buffered, because a TLS record can span several reads. False
    // means either an orderly end or an error.
    bool ReadMore()
    {
        char buf[65536];
        int n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Connects and runs the whole TLS handshake. Bytes that arrive behind the last handshake
    // message stay in the buffer for Read.
    bool Open(USHORT port)
    {
        s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        a.sin_port = htons(port);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        SCHANNEL_CRED sc{};
        sc.dwVersion = SCHANNEL_CRED_VERSION;
        sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
        // Schannel leaves judging the server certificate to the caller and does not pick a client
        // certificate by itself.
        sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        // A writable array, because the function takes the package name as a non-const pointer.
        char package[] = UNISP_NAME_A;
        if (g_sspi->AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &sc, nullptr, nullptr, &cred,
                                      nullptr) != SEC_E_OK)
            return false;
        haveCred = true;
        // ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate the output token, which is why the out
        // buffer starts null and is freed with FreeContextBuffer.
        const ULONG req = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                          ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
        SECURITY_STATUS st = SEC_I_CONTINUE_NEEDED;
        bool first = true;
        while (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_INCOMPLETE_MESSAGE) {
            // The first call needs no input. Later ones read from the socket only when the message
            // is incomplete or nothing is left over; otherwise the leftover bytes are used first,
            // since waiting for more could block forever.
            if (!first && (st == SEC_E_INCOMPLETE_MESSAGE || in.empty()) && !ReadMore()) return false;
            // The empty second buffer gives Schannel a place to report input it did not use.
            SecBuffer inBufs[2] = {{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, &in[0]}, {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBufs};
            SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
            ULONG attr = 0;
            // The first call creates the context from the credentials alone; the later ones
            // continue it with the server's bytes.
            st = g_sspi->InitializeSecurityContextA(&cred, first ? nullptr : &ctx, nullptr, req, 0, 0, first ? nullptr : &inDesc,
                                            0, first ? &ctx : nullptr, &outDesc, &attr, nullptr);
            if (first) haveCtx = st == SEC_I_CONTINUE_NEEDED;
            first = false;
            // The token is sent before the status is judged, because the final successful call can
            // still produce a message the server waits for.
            if (out.pvBuffer != nullptr) {
                if (out.cbBuffer > 0) send(s, static_cast<const char*>(out.pvBuffer), static_cast<int>(out.cbBuffer), 0);
                g_sspi->FreeContextBuffer(out.pvBuffer);
            }
            // Keeps the buffer whole, so the next pass offers the same bytes again with more
            // appended.
            if (st == SEC_E_INCOMPLETE_MESSAGE) continue;
            // The unused bytes are the tail of the input. With 500 bytes given and 120 reported as
            // extra, the first 380 are erased and 120 remain for the next step.
            if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer <= in.size()) {
                in.erase(0, in.size() - inBufs[1].cbBuffer);
            } else {
                in.clear();
            }
        }
        return st == SEC_E_OK && g_sspi->QueryContextAttributesA(&ctx, SECPKG_ATTR_STREAM_SIZES, &sizes) == SEC_E_OK;
    }
    // Encrypts the text as a single record and sends it. It does not split, so the text must fit
    // in one TLS record, as the short CONNECT request does.
    bool Write(const std::string& text)
    {
        // Header, text and trailer lie next to each other so that one send can cover the finished
        // record.
        std::vector<char> rec(sizes.cbHeader + text.size() + sizes.cbTrailer);
        memcpy(rec.data() + sizes.cbHeader, text.data(), text.size());
        SecBuffer b[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, rec.data()},
                          {static_cast<ULONG>(text.size()), SECBUFFER_DATA, rec.data() + sizes.cbHeader},
                          {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, rec.data() + sizes.cbHeader + text.size()},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc d = {SECBUFFER_VERSION, 4, b};
        if (g_sspi->EncryptMessage(&ctx, 0, &d, 0) != SEC_E_OK) return false;
        // Uses the sizes after encryption, because the trailer may come out shorter than the
        // maximum reserved for it.
        int n = static_cast<int>(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
        return send(s, rec.data(), n, 0) == n;
    }
    // Plain bytes into *pOut until it holds nWant or the stream ends.
    bool Read(std::string* pOut, size_t nWant, size_t* pCount)
    {
        for (;;) {
            while (!in.empty()) {
                SecBuffer b[4] = {{static_cast<ULONG>(in.size()), SECBUFFER_DATA, &in[0]},
                                  {0, SECBUFFER_EMPTY, nullptr},
                                  {0, SECBUFFER_EMPTY, nullptr},
                                  {0, SECBUFFER_EMPTY, nullptr}};
                SecBufferDesc d = {SECBUFFER_VERSION, 4, b};
                // Remembered here because DecryptMessage rewrites the buffer descriptions.
                size_t nInput = in.size();
                SECURITY_STATUS st = g_sspi->DecryptMessage(&ctx, &d, 0, nullptr);
                // Leaves only the inner loop; the partial record stays buffered and ReadMore
                // fetches the rest.
                if (st == SEC_E_INCOMPLETE_MESSAGE) break;
                if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) return false;
                size_t extra = 0;
                // Schannel marks each buffer with what it now holds, so the data and the leftover
                // are found by type, not by position.
                for (const SecBuffer& x : b) {
                    if (x.BufferType == SECBUFFER_DATA) {
                        // Decryption happens in place and this pointer leads into the input
                        // buffer, so the copy has to be made before the erase below.
                        if (pOut != nullptr) pOut->append(static_cast<const char*>(x.pvBuffer), x.cbBuffer);
                        *pCount += x.cbBuffer;
                    } else if (x.BufferType == SECBUFFER_EXTRA) {
                        extra = x.cbBuffer;
                    }
                }
                // Removes the record just handled. Of 1000 bytes with 300 extra, 700 go; with no
                // extra the buffer becomes empty.
                in.erase(0, nInput - extra);
                // The count is a running total that includes the caller's starting value. Whole
                // records are delivered, so it may end above nWant.
                if (*pCount >= nWant) return true;
            }
            if (!ReadMore()) return false;
        }
    }
};

double PlainDownload(USHORT proxy, USHORT target)
{
    PlainTls t;
    if (!t.Open(proxy)) return -1;
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(target) + "\r\n\r\n";
    if (!t.Write(request)) return -1;
    std::string head;
    size_t count = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        // The count and head both start empty and grow together, so asking for one byte more than
        // head holds means "at least one more byte".
        if (!t.Read(&head, head.size() + 1, &count)) return -1;
    }
    // Twelve characters cover the version, the space and the status code.
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0) return -1;
    // Decrypted bytes behind the blank line are already part of the download.
    size_t already = head.size() - (head.find("\r\n\r\n") + 4);
    double start = Now();
    size_t body = already;
    // The null output makes Read count without storing 64 MB. A stream that ends is accepted only
    // if the total was reached.
    if (!t.Read(nullptr, kTotal, &body) && body < kTotal) return -1;
    return kTotal / 1048576.0 / ((Now() - start) / 1000.0);
}

// Adds the test CA to the current user's root store, where it remains after the program ends. The
// path is relative to the working directory, and a missing or unreadable file leaves the store
// unchanged.
void TrustTestCa()
{
    std::string pem;
    FILE* f = fopen("..\\peers\\tls\\ca.pem", "rb");
    if (f == nullptr) return;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) pem.append(buf, n);
    fclose(f);
    DWORD cb = 0;
    // The first call only asks for the decoded size; the second one fills the buffer.
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &cb, nullptr, nullptr)) return;
    std::vector<BYTE> der(cb);
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &cb, nullptr, nullptr);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    if (store == nullptr) return;
    // Replacing an existing entry keeps repeated runs from piling up copies.
    CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), cb, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
}

}  // namespace

int main()
{
    WSADATA wsa;
    // Must precede Source, whose constructor opens the listening socket.
    WSAStartup(MAKEWORD(2, 2), &wsa);
    LoadLibraryA("Objhost.dll");
    LoadLibraryA("Sundry.dll");
    HMODULE strand = LoadLibraryA("Strand.dll");
    g_create = strand != nullptr ? reinterpret_cast<INetSocket*(__cdecl*)(unsigned)>(
                                       reinterpret_cast<void*>(GetProcAddress(strand, "CreateObject")))
                                 : nullptr;
    const char* v = getenv("STRAND_PORT_SQUID_TLS");
    USHORT proxy = static_cast<USHORT>(v != nullptr ? atoi(v) : 0);
    HMODULE secur32 = LoadLibraryA("secur32.dll");
    auto init = secur32 != nullptr ? reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
                                         reinterpret_cast<void*>(GetProcAddress(secur32, "InitSecurityInterfaceA")))
                                   : nullptr;
    // The table belongs to secur32, which therefore has to stay loaded while PlainTls objects
    // exist.
    g_sspi = init != nullptr ? init() : nullptr;
    if (g_create == nullptr || g_sspi == nullptr || proxy == 0) {
        printf("httpsproxy_bench: no Strand.dll or no squid_tls (bench/run.sh starts it): skipped\n");
        // A skipped run returns 0, so a missing squid_tls does not count as a failure.
        return 0;
    }
    // Done before the first round, so the CA is in the store when the first tunnel opens.
    TrustTestCa();
    Source source;
    std::vector<double> strandRates, plainRates;
    // Alternate the two clients so that neither gets the warmer squid.
    for (int i = 0; i < kRounds; ++i) {
        // A failed round adds -1, which sorts lowest and pulls the median down instead of being
        // left out: {-1, 70, 80, 90, 95} gives 80.
        plainRates.push_back(PlainDownload(proxy, source.port));
        strandRates.push_back(StrandDownload(proxy, source.port));
        fprintf(stderr, "httpsproxy_bench: round %d: plain Schannel %.1f MB/s, Strand %.1f MB/s\n", i + 1,
                plainRates.back(), strandRates.back());
    }
    double strandRate = Median(strandRates), plainRate = Median(plainRates);
    // Without a usable plain rate the ratio is 0, so the target line reads "NOT met". With 60
    // against 80 MB/s it is 0.75, also below the target.
    double ratio = plainRate > 0 ? strandRate / plainRate : 0.0;
    printf("| measure | Strand HTTPS tunnel | reference | ratio |\n");
    printf("|---|---|---|---|\n");
    printf("| 64 MB download through squid's https_port, MB/s (median of %d) | %.1f | plain blocking Schannel client, "
           "64 KB reads, %.1f | %.2f |\n",
           kRounds, strandRate, plainRate, ratio);
    printf("| download ratio Strand / plain, target at least 0.80 | | | %.2f %s |\n", ratio, Verdict(ratio >= 0.8));
    return 0;
}
