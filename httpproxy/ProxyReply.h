// Reading the proxy's replies to the CONNECT requests.
//
//   HTTP/1.1 407 Proxy Authentication Required\r\n     status line
//   Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA...\r\n    header lines
//   Content-Length: 1234\r\n
//   \r\n                                                blank line: block ends
//   <body: Content-Length bytes, or chunked>            only on a refusal
//   -- or, after "HTTP/1.x 200 ...\r\n ... \r\n" --
//   <target bytes>                                      the open tunnel's first bytes
//
// A reply may arrive in any number of chunks, and chunks are not
// NUL-terminated: nothing here reads past the length it is given, and a text
// ends at its first NUL byte or after its last byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "httpproxy/ConnectRequest.h"
#include "tunnel/SecretText.h"

// The status code of a reply:
//
//   HTTP/1.1 200 Connection established\r\n
//   |-skip--|^^^|
//            code: from the first blank to the next blank, CR or LF
//
// Returns the decimal digits at the start of the code field (0 when there
// are none), or 0 when the text or its status line ends before the first
// blank, or ends before the blank, CR or LF after the code. Only the status
// line is looked at; the version before the first blank is not checked.
int ParseStatusCode(const char* pData, size_t nLen);

// 1 when ParseStatusCode gives exactly 200, else 0.
int IsValidOK(const char* pData, size_t nLen);

// The NTLM challenge of a reply, as Base64 text:
//
//   Proxy-Authenticate: NTLM <challenge>(blank, CR or LF)
//
// The first occurrence of "Proxy-Authenticate: NTLM " (this case exactly,
// one blank after NTLM); the challenge runs to the next blank, CR or LF and
// may be empty. False when the header is missing or the text ends inside
// the challenge; else where the challenge starts in pData and how long it is.
bool FindNtlmChallenge(const char* pData, size_t nLen, size_t* pnStart, size_t* pnLength);

// The same challenge decoded, in a text sized to fit (wiped as it goes).
// False also when no memory could be had for it.
bool ExtractNtlmChallenge(const char* pData, size_t nLen, CSecretText& challenge);

// The proxy's Negotiate token of a reply (a 407 asking for another leg, or
// the 200's proof), as Base64 text:
//
//   Proxy-Authenticate: Basic realm="proxy"\r\n
//   proxy-authenticate: negotiate oYG2MIGzoAMKAQGi...\r\n
//                                 |-- token --|(blank, comma, CR or LF)
//
// The first challenge of any Proxy-Authenticate line (name and scheme in
// any case, one of a comma list too) whose scheme is Negotiate and which
// carries a token; the token is cut at the first blank, comma, CR or LF
// (Base64Decode would skip those and join what follows). False when no
// Negotiate challenge carries a token; else where it starts and how long.
bool FindNegotiateToken(const char* pHeader, size_t nLen, size_t* pnStart, size_t* pnLength);

// The same token, as its Base64 text, in a text sized to fit. False also
// when no memory could be had for it.
bool ExtractNegotiateToken(const char* pHeader, size_t nLen, CSecretText& token);

// The authentication schemes a 407's header block offers, as a set:
//
//   Proxy-Authenticate: Basic realm="proxy", charset="UTF-8"
//   Proxy-Authenticate: Negotiate, NTLM
//
// Every Proxy-Authenticate line (name in any case) is a comma list of
// challenges, each a scheme word followed by a token or by name=value
// parameters (which may be quoted and hold commas); scheme words are
// compared in any case. 0 when no line names a scheme.
enum {
    AUTH_SCHEME_BASIC = 1,
    AUTH_SCHEME_NTLM = 2,
    AUTH_SCHEME_OTHER = 4,
    AUTH_SCHEME_NEGOTIATE = 8,
};
int OfferedAuthSchemes(const char* pHeader, size_t nLen);

// What a whole reply means for the attempt; only the status code decides.
//
//   method                 step                 200        other status
//   AUTH_NONE, AUTH_BASE   any                  accepted   refused
//   AUTH_NTLM              AUTH_NTLM_STEP1      accepted   answer the challenge
//   AUTH_NTLM              AUTH_NTLM_STEP2      accepted   refused
//   AUTH_NTLM              any other            refused    refused
//   AUTH_NEGOTIATE         AUTH_NEGOTIATE_LEG   accepted   407: answer the leg; other: refused
//   AUTH_NEGOTIATE         any other            refused    refused
//   any other              any                  refused    refused
//
// Answering the challenge succeeds only when the reply carries one
// (ExtractNtlmChallenge, ExtractNegotiateToken) and the next request goes
// out; otherwise the attempt is refused. A Negotiate 200 still needs its
// proof checked (CSspiNegotiate::Verify) before the tunnel opens.
enum ReplyVerdict {
    REPLY_ACCEPTED,
    REPLY_REFUSED,
    REPLY_ANSWER_CHALLENGE,
};
// iStep is the step of the attempt's method (m_iNtlmStep or m_iNegotiateStep).
ReplyVerdict JudgeReply(int iAuthMethod, int iStep, int nStatusCode);

// Gathers one reply's status line and header block from the chunks of the
// proxy connection, and skips a refused reply's body before the next reply
// on the same connection. The header block is kept in storage that grows
// without exceptions (and is wiped: it may hold a challenge); the rest is
// fixed. When the block cannot get memory the reader says so
// (READ_NO_MEMORY): the reply is lost, not refused.
//
// Use, one reader per attempt (Reset when a new connection starts):
//
//   switch (reader.Feed(pData, nLen)) {
//   case READ_NEED_MORE: wait for the next chunk
//   case READ_REFUSED:   refuse the attempt (header block over 16 KB,
//                        NUL byte in it, or a malformed body)
//   case READ_NO_MEMORY: end the attempt: the reply could not be kept
//   case READ_COMPLETE:  JudgeReply(..., reader.StatusCode())
//     accepted: open the tunnel; pData + LeftoverOffset(), LeftoverLength()
//               are the target's first bytes, hand them on
//     answer:   ExtractNtlmChallenge(HeaderData()...), send the
//               authenticate request, then NextReply() (false: refuse) and
//               Feed(pData + LeftoverOffset(), LeftoverLength()): those
//               bytes begin this reply's body
//   }
class CProxyReplyReader {
public:
    enum Result {
        READ_NEED_MORE,
        READ_COMPLETE,
        READ_REFUSED,
        READ_NO_MEMORY,
    };

    // Status line plus header lines plus the blank line, at most.
    static constexpr size_t MAX_HEADER_BLOCK = 16 * 1024;

    CProxyReplyReader();

    // Back to the start of a connection: no reply read yet, no body to skip.
    void Reset();

    // Reads the chunk pData[0..nLen): first what is left of the previous
    // reply's body, then the reply's header block. After READ_COMPLETE the
    // bytes from LeftoverOffset() on are not the reply's; a reader that is
    // fed again while complete reports the whole chunk as left over.
    // READ_REFUSED and READ_NO_MEMORY stay until Reset.
    Result Feed(const char* pData, size_t nLen);

    // The whole reply, valid after READ_COMPLETE.
    int StatusCode() const { return m_nStatusCode; }
    const char* HeaderData() const { return m_header.Data(); }
    size_t HeaderSize() const { return m_header.Size(); }

    // Where the bytes after the header block begin in the chunk last fed,
    // and how many there are.
    size_t LeftoverOffset() const { return m_nLeftoverOffset; }
    size_t LeftoverLength() const { return m_nLeftoverLength; }

    // After READ_COMPLETE: the next reply on this connection follows this
    // one's body (none for 1xx, 2xx, 204 and 304; else chunked when
    // Transfer-Encoding ends in chunked, else Content-Length bytes, else
    // none). False when there is no next reply to read: the reply is not
    // complete, its body runs to the end of the connection (another
    // Transfer-Encoding), or its Content-Length is malformed or ambiguous.
    // The header block is gone afterwards: take the challenge out first.
    bool NextReply();

    // The chunk last fed as a trace text: up to its first NUL, at most
    // MAX_TRACE_TEXT characters, with credential and token values masked as
    // MaskAuthValues does, also when a value is split across chunks.
    static constexpr size_t MAX_TRACE_TEXT = 1023;
    const char* TraceText() const { return m_szTrace; }
    size_t TraceLength() const { return m_nTrace; }

private:
    enum State {
        READ_HEADER,
        SKIP_LENGTH,
        SKIP_CHUNK_SIZE,
        SKIP_CHUNK_DATA,
        SKIP_CHUNK_DATA_CR,
        SKIP_CHUNK_DATA_LF,
        SKIP_TRAILERS,
        REPLY_COMPLETE,
        REPLY_REFUSED,
        REPLY_NO_MEMORY,
    };
    // Where a chunk-size line is: "1a3f", then blanks, then ";ext".
    enum SizePart {
        SIZE_DIGITS,
        SIZE_BLANKS,
        SIZE_EXTENSION,
    };

    // READ_HEADER: false when the byte could not be kept; *pbEnded when
    // the block has ended with it.
    bool ReadHeaderByte(char c, bool* pbEnded);
    // A byte of a chunk-size line other than its LF; false: malformed.
    bool ChunkSizeByte(char c);
    bool JudgeSizeByte(char c);        // c judged as a byte of the line
    bool EndChunkSizeLine();
    bool LineByte(char c);             // counts it against the line bound
    bool EndTrailerLine();
    void TraceByte(char c, bool bMasked);
    void TraceAppend(const char* p, size_t n);
    void StartHeader();
    void StartLine();

    State m_eState;
    CSecretText m_header;
    size_t m_nLineStart;
    int m_nStatusCode;
    size_t m_nLeftoverOffset;
    size_t m_nLeftoverLength;
    uint64_t m_nBodyLeft;
    // The chunk-size or trailer line being read, as it goes.
    size_t m_nLineBytes;               // bytes before its LF
    bool m_bLineCr;                    // its last byte so far is a CR
    bool m_bLineOnlyCr;                // it is a lone CR so far
    SizePart m_eSizePart;
    size_t m_nSizeDigits;
    uint64_t m_nChunkSize;
    size_t m_nTrailerBytes;
    CAuthValueMask m_mask;
    char m_szTrace[MAX_TRACE_TEXT + 1];
    size_t m_nTrace;
    bool m_bTraceDone;                 // NUL seen or length reached in this chunk
    bool m_bTraceInMask;
};
