/*
 * Plugs a scripted SSPI function table into the TLS code so its stream can run without Schannel. A
 * record on the wire is a 5-byte header (content type, kind letter, big-endian length, epoch),
 * then the payload XORed with kMask, then a fixed 4-byte trailer. The constructor makes itself
 * current_ and hands its table to win::setScriptedSspi. The static entry points have no object
 * pointer, so they all act on current_. Every call is logged in calls_ and can be made to fail by
 * position or by label. InitializeSecurityContext moves from the first hello through handshake
 * records to Open. DecryptMessage of a post-handshake record sets post_, and the next
 * InitializeSecurityContext must then take that record's leftover bytes.
 */
#include "windows/scripted_sspi.hpp"

#include <cstring>

#include "platform/tls/sspi_windows.hpp"

namespace qm::test {

namespace {

// The header bytes, in the order record writes them, are content type, kind letter, length high
// byte, length low byte and epoch.
constexpr std::size_t kHeader = 5;
constexpr std::size_t kTrailer = 4;
// Only the first four characters make up the trailer; the terminating NUL is never copied.
constexpr char kMac[] = "MAC!";
// This is reported as the stream's maximum message size, and encrypt refuses a data buffer larger
// than it.
constexpr ULONG kMaxMessage = 1000;  // small, so one write spans many records
// XOR with the same mask both hides and restores a payload, so record and takeRecords undo each
// other.
constexpr std::uint8_t kMask = 0x5A;

// A self-signed certificate for localhost: the stream hands it to the
// certificate check, which the tests replace.
constexpr std::uint8_t kCertificate[] = {
    0x30, 0x82, 0x01, 0x7d, 0x30, 0x82, 0x01, 0x23, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x14, 0x7d, 0x84, 0x7c, 0xde,
    0x8d, 0x89, 0xad, 0x51, 0xf0, 0x31, 0x04, 0x0e, 0x97, 0xc0, 0xb8, 0x0e, 0x74, 0x35, 0x85, 0xa0, 0x30, 0x0a, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x30, 0x14, 0x31, 0x12, 0x30, 0x10, 0x06, 0x03, 0x55, 0x04,
    0x03, 0x0c, 0x09, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x68, 0x6f, 0x73, 0x74, 0x30, 0x1e, 0x17, 0x0d, 0x32, 0x36, 0x31,
    0x32, 0x31, 0x37, 0x31, 0x32, 0x31, 0x35, 0x33, 0x38, 0x5a, 0x17, 0x0d, 0x32, 0x36, 0x31, 0x32, 0x31, 0x38, 0x31,
    0x32, 0x31, 0x35, 0x33, 0x38, 0x5a, 0x30, 0x14, 0x31, 0x12, 0x30, 0x10, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x09,
    0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x68, 0x6f, 0x73, 0x74, 0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce,
    0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0x55, 0x04,
    0x4e, 0x26, 0xe6, 0xc2, 0xbe, 0x7e, 0x3f, 0x92, 0xbe, 0xc9, 0x60, 0xc4, 0x93, 0x48, 0xf8, 0x3c, 0xc1, 0x7d, 0x31,
    0x5d, 0x28, 0x7f, 0x88, 0x95, 0xb9, 0x49, 0x3c, 0x15, 0x14, 0x2f, 0xb4, 0x87, 0x4b, 0x90, 0x32, 0xdc, 0xd3, 0x1c,
    0x1f, 0xa7, 0xd2, 0x1d, 0xc9, 0x73, 0x60, 0xca, 0xb4, 0x88, 0x75, 0x98, 0x3f, 0xc4, 0x38, 0xcb, 0xab, 0x29, 0x6c,
    0x47, 0x58, 0x0b, 0x8b, 0xae, 0xa3, 0x53, 0x30, 0x51, 0x30, 0x1d, 0x06, 0x03, 0x55, 0x1d, 0x0e, 0x04, 0x16, 0x04,
    0x14, 0xe4, 0x5d, 0x7b, 0x45, 0x11, 0x41, 0x03, 0xb0, 0x55, 0x40, 0x39, 0x8e, 0x78, 0x0c, 0xd8, 0x28, 0x0d, 0x20,
    0x94, 0x66, 0x30, 0x1f, 0x06, 0x03, 0x55, 0x1d, 0x23, 0x04, 0x18, 0x30, 0x16, 0x80, 0x14, 0xe4, 0x5d, 0x7b, 0x45,
    0x11, 0x41, 0x03, 0xb0, 0x55, 0x40, 0x39, 0x8e, 0x78, 0x0c, 0xd8, 0x28, 0x0d, 0x20, 0x94, 0x66, 0x30, 0x0f, 0x06,
    0x03, 0x55, 0x1d, 0x13, 0x01, 0x01, 0xff, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xff, 0x30, 0x0a, 0x06, 0x08, 0x2a,
    0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x03, 0x48, 0x00, 0x30, 0x45, 0x02, 0x20, 0x36, 0x8a, 0xeb, 0x5d, 0xc9,
    0x54, 0x2c, 0x5a, 0xf4, 0x66, 0xf3, 0x65, 0x4c, 0x88, 0xa4, 0x16, 0xca, 0x23, 0x3d, 0xae, 0x44, 0x5b, 0x56, 0x7e,
    0x6f, 0x71, 0x4c, 0x5d, 0x34, 0x08, 0x19, 0x6c, 0x02, 0x21, 0x00, 0xfa, 0xd4, 0x25, 0x56, 0x21, 0x45, 0x8e, 0x63,
    0x29, 0xc7, 0xb4, 0x85, 0x9d, 0xb0, 0x9c, 0xa6, 0xc0, 0x84, 0xad, 0x07, 0x6c, 0x59, 0x10, 0xf8, 0x31, 0x1c, 0x8f,
    0xe2, 0xf1, 0x2b, 0x25, 0x19};

// Maps 'A' to 21, 'C' and 'H' to 22, and every other kind to 23, including data and the
// post-handshake kinds.
std::uint8_t contentType(char kind) {
  if (kind == 'A') return 21;
  if (kind == 'C' || kind == 'H') return 22;
  return 23;
}

}  // namespace

// For example, record('C', "hello") is 5 + 5 + 4 = 14 bytes. The epoch is stored in a single byte.
std::string record(char kind, std::string_view payload, int epoch) {
  std::string r;
  r += static_cast<char>(contentType(kind));
  r += kind;
  r += static_cast<char>(payload.size() >> 8);
  r += static_cast<char>(payload.size() & 0xff);
  r += static_cast<char>(epoch);
  for (char c : payload) r += static_cast<char>(c ^ kMask);
  r += std::string_view(kMac, kTrailer);
  return r;
}

// Removes every complete record from the front of bytes and leaves a partial one in place for the
// caller to extend. A record is complete once its header, stated length and trailer are all
// present; the trailer is skipped without being compared. For example, a 14-byte hello followed by
// 3 more bytes gives one record and leaves 3 bytes.
std::vector<Record> takeRecords(std::string& bytes) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (bytes.size() - at >= kHeader) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    const std::size_t len = std::size_t{p[2]} << 8 | p[3];
    if (bytes.size() - at < kHeader + len + kTrailer) break;
    Record r{static_cast<char>(p[1]), bytes.substr(at + kHeader, len), p[4]};
    for (char& c : r.payload) c = static_cast<char>(c ^ kMask);
    out.push_back(std::move(r));
    at += kHeader + len + kTrailer;
  }
  bytes.erase(0, at);
  return out;
}

// Holds the most recently constructed object, which the static entry points reach because they
// carry no object pointer.
ScriptedSspi* ScriptedSspi::current_ = nullptr;

// wanted_ is the protocol reported later if the credentials offer it. cert_ is the certificate
// that query hands out as the peer's.
ScriptedSspi::ScriptedSspi(DWORD protocol) : wanted_(protocol) {
  table_.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
  table_.AcquireCredentialsHandleW = acquire;
  table_.FreeCredentialsHandle = freeCredentials;
  table_.InitializeSecurityContextW = initialize;
  table_.DeleteSecurityContext = deleteContext;
  table_.ApplyControlToken = applyControl;
  table_.QueryContextAttributesW = query;
  table_.FreeContextBuffer = freeBuffer;
  table_.EncryptMessage = encrypt;
  table_.DecryptMessage = decrypt;
  cert_ = CertCreateCertificateContext(X509_ASN_ENCODING, kCertificate, sizeof kCertificate);
  // This must be set before any table function runs, because each one dereferences current_.
  current_ = this;
  // Both protocols, whatever the build: what a build offers is tested apart.
  win::setScriptedSspi(&table_, SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
}

// Unhooks the table first, then frees every buffer the code under test never returned through
// FreeContextBuffer.
ScriptedSspi::~ScriptedSspi() {
  win::setScriptedSspi(nullptr, 0);
  current_ = nullptr;
  for (void* p : buffers_) delete[] static_cast<char*>(p);
  if (cert_ != nullptr) CertFreeCertificateContext(cert_);
}

// A call fails when its index, counted from zero before it is logged, equals failAt_, or when its
// label equals failLabel_. The label is then cleared, so it fails only once. For example, failAt_
// 2 fails the third call. Every call is logged, whether it fails or not.
bool ScriptedSspi::fails(const std::string& label, SECURITY_STATUS& status) {
  const bool fail = calls_.size() == failAt_ || label == failLabel_;
  calls_.push_back(label);
  if (label == failLabel_) failLabel_.clear();
  if (fail) status = failStatus_;
  return fail;
}

// Each copy gets its own new[] block and is remembered in buffers_, so freeBuffer can tell
// handed-out buffers from any others.
void* ScriptedSspi::give(const std::string& bytes) {
  char* p = new char[bytes.size()];
  std::memcpy(p, bytes.data(), bytes.size());
  buffers_.insert(p);
  return p;
}

// The version field tells SCH_CREDENTIALS from SCHANNEL_CRED, and the call is logged as "Acquire"
// or "Acquire old". For SCH_CREDENTIALS, the offered protocols are TLS 1.2 and 1.3 minus whatever
// the first TLS parameters disable.
SECURITY_STATUS SEC_ENTRY ScriptedSspi::acquire(SEC_WCHAR*, SEC_WCHAR*, ULONG, void*, void* authData, SEC_GET_KEY_FN,
                                                void*, PCredHandle cred, PTimeStamp) {
  ScriptedSspi& s = *current_;
  const bool newer = static_cast<const SCH_CREDENTIALS*>(authData)->dwVersion == SCH_CREDENTIALS_VERSION;
  SECURITY_STATUS status = SEC_E_OK;
  if (s.fails(newer ? "Acquire" : "Acquire old", status)) return status;
  DWORD offered = 0;
  if (newer) {
    const auto* c = static_cast<const SCH_CREDENTIALS*>(authData);
    offered = (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT) & ~c->pTlsParameters[0].grbitDisabledProtocols;
  } else {
    offered = static_cast<const SCHANNEL_CRED*>(authData)->grbitEnabledProtocols;
  }
  // wanted_ is used if it was offered, and TLS 1.2 otherwise. For example, wanted TLS 1.3 with 1.3
  // disabled agrees on 1.2.
  s.agreed_ = (offered & s.wanted_) != 0 ? s.wanted_ : SP_PROT_TLS1_2_CLIENT;
  // Each credential handle gets the next number, which starts_ records with the target name on the
  // first InitializeSecurityContext.
  cred->dwLower = cred->dwUpper = s.nextCredentials_++;
  return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY ScriptedSspi::freeCredentials(PCredHandle) { return SEC_E_OK; }

SECURITY_STATUS SEC_ENTRY ScriptedSspi::initialize(PCredHandle cred, PCtxtHandle ctx, SEC_WCHAR* target, ULONG, ULONG,
                                                   ULONG, PSecBufferDesc input, ULONG, PCtxtHandle newCtx,
                                                   PSecBufferDesc output, PULONG attrs, PTimeStamp) {
  ScriptedSspi& s = *current_;
  // The label follows the state in this order: a null context is the first call, then a pending
  // shutdown, then a pending post-handshake message, and otherwise the handshake.
  const char* label = ctx == nullptr ? "ISC first"
                      : s.shutdown_  ? "ISC shutdown"
                      : s.post_ != 0 ? "ISC post"
                                     : "ISC handshake";
  SECURITY_STATUS status = SEC_E_OK;
  if (s.fails(label, status)) return status;
  if (output == nullptr || output->cBuffers < 1 || output->pBuffers[0].BufferType != SECBUFFER_TOKEN) {
    s.faults_.push_back(std::string(label) + ": no output token buffer");
    return SEC_E_INVALID_TOKEN;
  }
  if (ctx == nullptr) {
    s.starts_.push_back({cred->dwLower, target != nullptr ? std::wstring(target) : std::wstring()});
    // One connection at a time: a new one starts afresh.
    s.shutdown_ = false;
    s.post_ = 0;
    s.expectedToken_.clear();
    s.recvEpoch_ = s.sendEpoch_ = 0;
    // record is built twice with the same arguments, so the size set below matches the handed-out
    // buffer: 14 bytes.
    output->pBuffers[0].pvBuffer = s.give(record('C', "hello"));
    output->pBuffers[0].cbBuffer = static_cast<ULONG>(record('C', "hello").size());
    // The new context handle is always 1. contexts_ counts contexts that are still live, and
    // deleteContext lowers it.
    newCtx->dwLower = newCtx->dwUpper = 1;
    ++s.contexts_;
    s.phase_ = Phase::Handshake;
    return SEC_I_CONTINUE_NEEDED;
  }
  // Once ApplyControlToken has set shutdown_, each call returns a close alert under the current
  // send epoch.
  if (s.shutdown_) {
    const std::string alert = record('A', "close", s.sendEpoch_);
    output->pBuffers[0].pvBuffer = s.give(alert);
    output->pBuffers[0].cbBuffer = static_cast<ULONG>(alert.size());
    return SEC_E_OK;
  }
  // A post-handshake message from DecryptMessage takes priority over the handshake path.
  if (s.post_ != 0) return s.postHandshake(input, output);
  if (s.phase_ != Phase::Handshake) {
    s.faults_.push_back("InitializeSecurityContext with no handshake or post-handshake message to take");
    return SEC_E_OUT_OF_SEQUENCE;
  }
  return s.handshake(input, output, attrs);
}

// Reads only the first complete record from the input token. If there is none, it returns
// SECBUFFER_MISSING with the count still needed. Bytes after that record go back as
// SECBUFFER_EXTRA for the caller to feed in again. Only an 'H' record whose payload is "done"
// finishes the handshake: it sends "finished" and opens the session. Any other 'H' payload just
// continues.
SECURITY_STATUS ScriptedSspi::handshake(PSecBufferDesc input, PSecBufferDesc output, PULONG attrs) {
  if (input == nullptr || input->cBuffers < 2 || input->pBuffers[0].BufferType != SECBUFFER_TOKEN) {
    faults_.push_back("handshake: no input token buffer and a second buffer");
    return SEC_E_INVALID_TOKEN;
  }
  SecBuffer& in = input->pBuffers[0];
  std::string bytes(static_cast<const char*>(in.pvBuffer), in.cbBuffer);
  const std::size_t held = bytes.size();
  std::vector<Record> got = takeRecords(bytes);
  if (got.empty()) {
    // This asks for the rest of the header, or for just one byte once a header is there. For
    // example, 3 bytes held asks for 2, and 7 bytes held asks for 1.
    const std::size_t need = held < kHeader ? kHeader - held : 1;
    input->pBuffers[1] = {static_cast<ULONG>(need), SECBUFFER_MISSING, nullptr};
    ++incomplete_;
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  // One message a call: what follows the first record is handed back.
  const Record& r = got.front();
  const std::size_t used = kHeader + r.payload.size() + kTrailer;
  // For example, 20 bytes held with a 14-byte first record reports 6 extra bytes.
  if (held > used) input->pBuffers[1] = {static_cast<ULONG>(held - used), SECBUFFER_EXTRA, nullptr};
  if (r.kind != 'H') return SEC_E_ILLEGAL_MESSAGE;
  if (r.payload != "done") return SEC_I_CONTINUE_NEEDED;
  const std::string finished = record('C', "finished");
  output->pBuffers[0].pvBuffer = give(finished);
  output->pBuffers[0].cbBuffer = static_cast<ULONG>(finished.size());
  *attrs = ISC_RET_SEQUENCE_DETECT | ISC_RET_REPLAY_DETECT | ISC_RET_CONFIDENTIALITY | ISC_RET_ALLOCATED_MEMORY |
           ISC_RET_STREAM;
  // Only from here on will encrypt accept data without logging a fault.
  phase_ = Phase::Open;
  return SEC_E_OK;
}

// Runs after DecryptMessage has set post_. It checks that the token is exactly the leftover bytes
// of that decrypt, passes those bytes back as SECBUFFER_EXTRA, and sends an answer only for 'K'.
// Afterwards post_ and expectedToken_ are cleared, so DecryptMessage may run again.
SECURITY_STATUS ScriptedSspi::postHandshake(PSecBufferDesc input, PSecBufferDesc output) {
  // The token must be what DecryptMessage gave back as SECBUFFER_EXTRA.
  if (input == nullptr || input->cBuffers < 2 || input->pBuffers[0].BufferType != SECBUFFER_TOKEN) {
    faults_.push_back("post-handshake: no input token buffer and a second buffer");
    return SEC_E_INVALID_TOKEN;
  }
  const SecBuffer& in = input->pBuffers[0];
  // An empty token matches only when that decrypt left no bytes after its record.
  if (std::string_view(static_cast<const char*>(in.pvBuffer), in.cbBuffer) != expectedToken_) {
    faults_.push_back("post-handshake: the token is not the SECBUFFER_EXTRA of the DecryptMessage before");
    return SEC_E_INVALID_TOKEN;
  }
  if (!expectedToken_.empty()) {
    input->pBuffers[1] = {static_cast<ULONG>(expectedToken_.size()), SECBUFFER_EXTRA, nullptr};
  } else {
    // drained_ counts post-handshake messages that used up the whole input.
    ++drained_;
  }
  if (post_ == 'K') {
    // The answer goes under the old key; what is sent after it, under the new one.
    const std::string answer = record('K', "", sendEpoch_++);
    output->pBuffers[0].pvBuffer = give(answer);
    output->pBuffers[0].cbBuffer = static_cast<ULONG>(answer.size());
  }
  post_ = 0;
  expectedToken_.clear();
  return SEC_E_OK;
}

// Lowers the count that the first InitializeSecurityContext raised, so a test can check that every
// context was deleted.
SECURITY_STATUS SEC_ENTRY ScriptedSspi::deleteContext(PCtxtHandle) {
  --current_->contexts_;
  return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY ScriptedSspi::applyControl(PCtxtHandle, PSecBufferDesc desc) {
  ScriptedSspi& s = *current_;
  SECURITY_STATUS status = SEC_E_OK;
  if (s.fails("Apply shutdown", status)) return status;
  // Only a single DWORD buffer holding SCHANNEL_SHUTDOWN is accepted. Any other control token is
  // logged as a fault.
  if (desc->cBuffers != 1 || desc->pBuffers[0].cbBuffer != sizeof(DWORD) ||
      *static_cast<DWORD*>(desc->pBuffers[0].pvBuffer) != SCHANNEL_SHUTDOWN) {
    s.faults_.push_back("ApplyControlToken without SCHANNEL_SHUTDOWN");
    return SEC_E_UNSUPPORTED_FUNCTION;
  }
  s.shutdown_ = true;
  return SEC_E_OK;
}

// Each attribute has its own label, so a test can fail one query on its own. The certificate is
// duplicated, so the caller gets its own reference. Connection info carries only the agreed
// protocol. Stream sizes give header 5, trailer 4, maximum message 1000, 4 buffers and block size
// 1.
SECURITY_STATUS SEC_ENTRY ScriptedSspi::query(PCtxtHandle, ULONG attribute, void* out) {
  ScriptedSspi& s = *current_;
  const char* label = attribute == SECPKG_ATTR_REMOTE_CERT_CONTEXT ? "Query cert"
                      : attribute == SECPKG_ATTR_CONNECTION_INFO   ? "Query info"
                      : attribute == SECPKG_ATTR_STREAM_SIZES      ? "Query sizes"
                                                                   : "Query other";
  SECURITY_STATUS status = SEC_E_OK;
  if (s.fails(label, status)) return status;
  if (attribute == SECPKG_ATTR_REMOTE_CERT_CONTEXT) {
    *static_cast<PCCERT_CONTEXT*>(out) = CertDuplicateCertificateContext(s.cert_);
  } else if (attribute == SECPKG_ATTR_CONNECTION_INFO) {
    *static_cast<SecPkgContext_ConnectionInfo*>(out) = SecPkgContext_ConnectionInfo{};
    static_cast<SecPkgContext_ConnectionInfo*>(out)->dwProtocol = s.agreed_;
  } else if (attribute == SECPKG_ATTR_STREAM_SIZES) {
    *static_cast<SecPkgContext_StreamSizes*>(out) = {kHeader, kTrailer, kMaxMessage, 4, 1};
  } else {
    return SEC_E_UNSUPPORTED_FUNCTION;
  }
  return SEC_E_OK;
}

// Only buffers from give are freed; any other pointer is logged as a fault and left alone.
SECURITY_STATUS SEC_ENTRY ScriptedSspi::freeBuffer(void* p) {
  ScriptedSspi& s = *current_;
  if (s.buffers_.erase(p) == 0) {
    s.faults_.push_back("FreeContextBuffer of a buffer not handed out");
    return SEC_E_INVALID_HANDLE;
  }
  delete[] static_cast<char*>(p);
  return SEC_E_OK;
}

// Builds one record for the data under sendEpoch_ and copies its header, masked payload and
// trailer into the caller's three buffers in place.
SECURITY_STATUS SEC_ENTRY ScriptedSspi::encrypt(PCtxtHandle, ULONG, PSecBufferDesc desc, ULONG) {
  ScriptedSspi& s = *current_;
  SECURITY_STATUS status = SEC_E_OK;
  if (s.fails("Encrypt", status)) return status;
  SecBuffer* b = desc->pBuffers;
  if (desc->cBuffers < 3 || b[0].BufferType != SECBUFFER_STREAM_HEADER || b[0].cbBuffer < kHeader ||
      b[1].BufferType != SECBUFFER_DATA || b[1].cbBuffer > kMaxMessage || b[2].BufferType != SECBUFFER_STREAM_TRAILER ||
      b[2].cbBuffer < kTrailer) {
    s.faults_.push_back("EncryptMessage without header, data and trailer buffers of their sizes");
    return SEC_E_INVALID_TOKEN;
  }
  // A fault is logged here, but the record is still built, so the test can report the call instead
  // of stalling.
  if (s.phase_ != Phase::Open || s.shutdown_) s.faults_.push_back("EncryptMessage outside an open session");
  const std::string r =
      record('D', std::string_view(static_cast<const char*>(b[1].pvBuffer), b[1].cbBuffer), s.sendEpoch_);
  // The masked payload is the same length as the data it replaces, so only the header and trailer
  // sizes need setting.
  std::memcpy(b[0].pvBuffer, r.data(), kHeader);
  std::memcpy(b[1].pvBuffer, r.data() + kHeader, b[1].cbBuffer);
  std::memcpy(b[2].pvBuffer, r.data() + kHeader + b[1].cbBuffer, kTrailer);
  b[0].cbBuffer = kHeader;
  b[2].cbBuffer = kTrailer;
  return SEC_E_OK;
}

// Takes one record from the front of the data buffer. If the record is incomplete, it reports how
// much is missing. If the trailer or epoch is wrong, decryption fails. Otherwise it unmasks the
// payload in place and rewrites the four buffers to point into the input, then returns according
// to the record's kind.
SECURITY_STATUS SEC_ENTRY ScriptedSspi::decrypt(PCtxtHandle, PSecBufferDesc desc, ULONG, PULONG) {
  ScriptedSspi& s = *current_;
  SECURITY_STATUS status = SEC_E_OK;
  if (s.fails("Decrypt", status)) return status;
  if (s.post_ != 0) {
    s.faults_.push_back("DecryptMessage while a post-handshake message waits for InitializeSecurityContext");
    return SEC_E_OUT_OF_SEQUENCE;
  }
  SecBuffer* b = desc->pBuffers;
  if (desc->cBuffers != 4 || b[0].BufferType != SECBUFFER_DATA) {
    s.faults_.push_back("DecryptMessage without one data buffer and three empty ones");
    return SEC_E_INVALID_TOKEN;
  }
  auto* p = static_cast<std::uint8_t*>(b[0].pvBuffer);
  const std::size_t held = b[0].cbBuffer;
  // The length bytes are read only once a whole header is present.
  const std::size_t len = held >= kHeader ? (std::size_t{p[2]} << 8 | p[3]) : 0;
  if (held < kHeader + len + kTrailer) {
    // For example, a header stating length 10 with 12 bytes held is missing 5 + 10 + 4 - 12 = 7
    // bytes.
    b[1] = {static_cast<ULONG>(held < kHeader ? kHeader - held : kHeader + len + kTrailer - held), SECBUFFER_MISSING,
            nullptr};
    ++s.incomplete_;
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  const char kind = static_cast<char>(p[1]);
  std::uint8_t* payload = p + kHeader;
  // The epoch must match recvEpoch_, so after a key update every record has to carry the next
  // epoch.
  if (std::memcmp(payload + len, kMac, kTrailer) != 0 || p[4] != s.recvEpoch_) return SEC_E_DECRYPT_FAILURE;
  for (std::size_t i = 0; i < len; ++i) payload[i] ^= kMask;
  const std::size_t rest = held - (kHeader + len + kTrailer);
  // Points into the caller's own bytes: header, plain data, trailer, and then either the bytes
  // after the record as EXTRA or an empty slot.
  b[0] = {kHeader, SECBUFFER_STREAM_HEADER, p};
  b[1] = {static_cast<ULONG>(len), SECBUFFER_DATA, payload};
  b[2] = {kTrailer, SECBUFFER_STREAM_TRAILER, payload + len};
  b[3] = rest > 0 ? SecBuffer{static_cast<ULONG>(rest), SECBUFFER_EXTRA, payload + len + kTrailer}
                  : SecBuffer{0, SECBUFFER_EMPTY, nullptr};
  switch (kind) {
    case 'D': return SEC_E_OK;
    // A close alert is reported as context expired.
    case 'A': return SEC_I_CONTEXT_EXPIRED;
    case 'T':
    case 'K':
    case 'R':
      // A TLS 1.2 session takes any handshake message for a renegotiation.
      s.post_ = s.agreed_ == SP_PROT_TLS1_3_CLIENT ? kind : 'R';
      // Only a TLS 1.3 key update raises the receive epoch.
      if (s.post_ == 'K') ++s.recvEpoch_;
      // These leftover bytes must come back as the next InitializeSecurityContext's token, and
      // postHandshake compares them.
      s.expectedToken_.assign(reinterpret_cast<const char*>(payload + len + kTrailer), rest);
      // The record carries no application data, so the caller is handed zero bytes.
      b[1].cbBuffer = 0;
      return SEC_I_RENEGOTIATE;
    default: return SEC_E_ILLEGAL_MESSAGE;
  }
}

}  // namespace qm::test
