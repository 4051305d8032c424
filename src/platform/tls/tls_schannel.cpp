// The TLS client stream on Schannel (SSPI): credentials and the handshake.
// Asio drives the TCP socket, so the one io_context runs everything;
// Schannel only transforms buffers. The record layer is tls_records_schannel.cpp.
#include <algorithm>
#include <asio/write.hpp>
#include <mutex>
#include <optional>

#include "platform/net/dial.hpp"
#include "platform/os/system_message_windows.hpp"
#include "platform/os/wide_text_windows.hpp"
#include "platform/tls/cert_check_schannel.hpp"
#include "platform/tls/schannel_policy_windows.hpp"
#include "platform/tls/tls.hpp"
#include "platform/tls/tls_core_schannel.hpp"

namespace qm {

namespace schannel {

Error tlsError(const std::string& what) { return Error::plain("tls: " + what); }

Error tlsStatusError(const char* what, SECURITY_STATUS status) {
  return tlsError(std::string(what) + ": " + win::systemMessage(static_cast<unsigned long>(status)));
}

}  // namespace schannel

using namespace schannel;

namespace {

// Handshake flights (certificate chains) may span many records.
constexpr std::size_t kMaxHandshakeBuffer = 256 * 1024;

struct Credentials {
  CredHandle handle{};
  DWORD protocols = 0;  // the ones offered
};

// One process-wide credentials handle: acquiring it per connection is costly,
// and it carries nothing specific to a connection. A scripted table a test
// puts in gets one of its own; the one it replaces is left as it is, as
// streams may still use it.
std::pair<Credentials, SECURITY_STATUS> clientCredentials(const win::Sspi& api) {
  static std::mutex mutex;
  static Credentials creds;
  static unsigned long madeFor = 0;  // the generation of the table the handle came from
  static bool ready = false;
  std::lock_guard lock(mutex);
  if (ready && madeFor == api.generation) return {creds, SEC_E_OK};
  ready = false;
  creds.protocols = api.protocols;

  // Automatic validation is off: it would accept anything under wine, and the
  // chain and the name are checked by hand after the handshake.
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols = ~creds.protocols;
  SCH_CREDENTIALS cred{};
  cred.dwVersion = SCH_CREDENTIALS_VERSION;
  cred.dwFlags = flags;
  cred.cTlsParameters = 1;
  cred.pTlsParameters = &params;
  TimeStamp expiry{};
  SECURITY_STATUS status =
      api.table->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                           &cred, nullptr, nullptr, &creds.handle, &expiry);
  if (status != SEC_E_OK) {
    // Windows before 10 1809 knows only the older structure (and no TLS 1.3).
    SCHANNEL_CRED old{};
    old.dwVersion = SCHANNEL_CRED_VERSION;
    old.dwFlags = flags;
    old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    creds.protocols = SP_PROT_TLS1_2_CLIENT;
    status = api.table->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                  nullptr, &old, nullptr, nullptr, &creds.handle, &expiry);
  }
  if (status != SEC_E_OK) return {creds, status};
  ready = true;
  madeFor = api.generation;
  return {creds, SEC_E_OK};
}

Task<Error> sendToken(const std::shared_ptr<TlsCore>& st, const SecBuffer& token) {
  if (token.cbBuffer == 0 || token.pvBuffer == nullptr) co_return Error();
  auto [ec, n] = co_await asio::async_write(st->sock, asio::buffer(token.pvBuffer, token.cbBuffer), kAsTuple);
  if (ec) co_return st->netError("write", ec);
  co_return Error();
}

// Reads more handshake bytes behind those already held, growing the buffer
// while a flight is larger than it.
Task<Error> readHandshakeBytes(const std::shared_ptr<TlsCore>& st) {
  if (st->inLen == st->in.size()) {
    if (st->in.size() >= kMaxHandshakeBuffer) co_return tlsError("handshake message too large");
    st->in.resize(std::min(kMaxHandshakeBuffer, std::max(kMaxRecord, st->in.size() * 2)));
  }
  auto [ec, n] =
      co_await st->sock.async_read_some(asio::buffer(st->in.data() + st->inLen, st->in.size() - st->inLen), kAsTuple);
  if (ec) {
    Error err = st->netError("read", ec);
    co_return err.isEof() ? tlsError("handshake failed: connection closed by the server") : err;
  }
  st->inLen += n;
  co_return Error();
}

}  // namespace

namespace schannel {

Task<Error> handshakeLoop(std::shared_ptr<TlsCore> st, bool haveInput, bool postHandshake) {
  for (;;) {
    if (!haveInput) {
      if (Error err = co_await readHandshakeBytes(st)) co_return err;
    }
    SecBuffer inBufs[2] = {{static_cast<ULONG>(st->inLen), SECBUFFER_TOKEN, st->in.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
    SecBuffer outBufs[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 2, outBufs};
    ULONG attrs = 0;
    const SECURITY_STATUS status = st->sspi->InitializeSecurityContextW(&st->credentials, &st->context, st->host.data(),
                                                                        win::requestedContextFlags(), 0, 0, &inDesc, 0,
                                                                        nullptr, &outDesc, &attrs, nullptr);
    ContextBuffer token{st->sspi, outBufs[0].pvBuffer}, alert{st->sspi, outBufs[1].pvBuffer};

    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      haveInput = false;
      continue;
    }
    // On a failure Schannel may have written an alert that tells the server
    // why; its fate does not matter.
    if (postHandshake) {
      queueToken(st, outBufs[0]);
      if (FAILED(status)) {
        queueToken(st, outBufs[1]);
        co_return tlsStatusError("post-handshake message", status);
      }
    } else {
      const Error sendErr = co_await sendToken(st, outBufs[0]);
      if (FAILED(status)) {
        co_await sendToken(st, outBufs[1]);
        co_return tlsStatusError("handshake failed", status);
      }
      if (sendErr) co_return sendErr;
    }

    if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0 && inBufs[1].cbBuffer <= st->inLen) {
      std::memmove(st->in.data(), st->in.data() + st->inLen - inBufs[1].cbBuffer, inBufs[1].cbBuffer);
      st->inLen = inBufs[1].cbBuffer;
    } else {
      st->inLen = 0;
    }
    if (status == SEC_E_OK) {
      if (!postHandshake) st->attributes = attrs;
      co_return Error();
    }
    if (status == SEC_I_INCOMPLETE_CREDENTIALS)
      co_return tlsError("handshake failed: server asked for a client certificate");
    if (status != SEC_I_CONTINUE_NEEDED) co_return tlsStatusError("handshake failed", status);
    haveInput = st->inLen > 0;
  }
}

}  // namespace schannel

namespace {

Task<Error> startHandshake(std::shared_ptr<TlsCore> st) {
  SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
  ULONG attrs = 0;
  // pszTargetName gives the server name indication (and the session cache key).
  const SECURITY_STATUS status =
      st->sspi->InitializeSecurityContextW(&st->credentials, nullptr, st->host.data(), win::requestedContextFlags(), 0,
                                           0, nullptr, 0, &st->context, &outDesc, &attrs, nullptr);
  ContextBuffer token{st->sspi, outBuf.pvBuffer};
  if (status != SEC_I_CONTINUE_NEEDED) co_return tlsStatusError("handshake failed", status);
  st->hasContext = true;
  if (Error err = co_await sendToken(st, outBuf)) co_return err;
  st->in.resize(kMaxRecord);
  co_return co_await handshakeLoop(st, false, false);
}

// The server's certificate, checked on a worker thread within the dial's budget.
Task<Error> checkCertificate(TlsCore& st, Deadline& deadline) {
  PCCERT_CONTEXT cert = nullptr;
  const SECURITY_STATUS status = st.sspi->QueryContextAttributesW(&st.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  if (status != SEC_E_OK || cert == nullptr) co_return tlsStatusError("no server certificate", status);
  const std::optional<Error> verdict = co_await win::checkCertificateOffLoop(cert, st.host, deadline);
  CertFreeCertificateContext(cert);
  co_return verdict ? *verdict : dialTimeoutError(st.tcp->remoteText());
}

// What the handshake agreed on must hold before any data flows.
Error checkSession(TlsCore& st) {
  if (!win::grantsRequestedAttributes(st.attributes)) return tlsError("handshake: security attributes not granted");
  SecPkgContext_ConnectionInfo info{};
  SECURITY_STATUS status = st.sspi->QueryContextAttributesW(&st.context, SECPKG_ATTR_CONNECTION_INFO, &info);
  if (status != SEC_E_OK) return tlsStatusError("connection info", status);
  if ((info.dwProtocol & st.offered) == 0) return tlsError("protocol version not supported");
  st.protocol = info.dwProtocol;

  status = st.sspi->QueryContextAttributesW(&st.context, SECPKG_ATTR_STREAM_SIZES, &st.sizes);
  if (status != SEC_E_OK) return tlsStatusError("stream sizes", status);
  const std::size_t record = std::size_t{st.sizes.cbHeader} + st.sizes.cbMaximumMessage + st.sizes.cbTrailer;
  // Keep a larger handshake buffer only while it still holds early data.
  st.in.resize(std::max({kMaxRecord, record, st.inLen}));
  st.in.shrink_to_fit();
  return Error();
}

}  // namespace

Task<std::pair<std::unique_ptr<ByteStream>, Error>> startTls(std::unique_ptr<TcpConn> tcp, const std::string& host,
                                                             Deadline& deadline) {
  using Result = std::pair<std::unique_ptr<ByteStream>, Error>;
  auto st = std::make_shared<TlsCore>(std::move(tcp));
  const win::Sspi api = win::sspi();
  if (api.table == nullptr) co_return Result{nullptr, tlsError("no credentials: secur32.dll could not be loaded")};
  st->sspi = api.table;
  auto [credentials, credStatus] = clientCredentials(api);
  if (credStatus != SEC_E_OK) co_return Result{nullptr, tlsStatusError("no credentials", credStatus)};
  st->credentials = credentials.handle;
  st->offered = credentials.protocols;
  st->host = win::toWide(host);

  Error err;
  {
    // At the deadline the pending read or write of the handshake is cancelled.
    const Deadline::Hook hook = deadline.onExpiry([&st] { st->tcp->cancel(); });
    err = co_await startHandshake(st);
  }
  if (err && deadline.expired()) err = dialTimeoutError(st->tcp->remoteText());
  if (!err) err = co_await checkCertificate(*st, deadline);
  if (!err) err = checkSession(*st);
  if (err) {
    st->tcp->close();
    co_return Result{nullptr, std::move(err)};
  }
  co_return Result{makeStream(std::move(st)), Error()};
}

}  // namespace qm
