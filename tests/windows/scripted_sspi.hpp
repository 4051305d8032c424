#pragma once

// A scripted Schannel behind the SSPI table, for the Schannel stream's tests.
// It plays the documented call sequences over a record format of its own, so
// that a test peer on a loopback socket can drive every path of the stream,
// TLS 1.3's among them (wine's Schannel stops at TLS 1.2), and make any call
// fail in turn.

// The Windows headers depend on their order.
// clang-format off
#define SCHANNEL_USE_BLACKLISTS
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
// clang-format on

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// A record of the scripted wire: content type, kind, payload length (2 bytes,
// big-endian), the sender's key epoch, the payload XORed with 0x5A, then
// "MAC!". Kinds: 'C' client handshake, 'H' server handshake (the payload
// "done" ends the handshake), 'D' data, 'T' a TLS 1.3 ticket, 'K' a TLS 1.3
// key update that asks for one back, 'R' a TLS 1.2 hello request, 'A' the
// close alert.
std::string record(char kind, std::string_view payload, int epoch = 0);

struct Record {
  char kind = 0;
  std::string payload;
  int epoch = 0;
};
// Takes the whole records at the front of bytes out of it.
std::vector<Record> takeRecords(std::string& bytes);

class ScriptedSspi {
 public:
  // Puts itself in as the SSPI of later handshakes, one connection at a
  // time, which agree on protocol
  // (SP_PROT_TLS1_2_CLIENT or SP_PROT_TLS1_3_CLIENT) if the credentials
  // offer it, TLS 1.2 otherwise.
  explicit ScriptedSspi(DWORD protocol);
  // Puts the system's SSPI back.
  ~ScriptedSspi();
  ScriptedSspi(const ScriptedSspi&) = delete;
  ScriptedSspi& operator=(const ScriptedSspi&) = delete;

  // The n-th call that can fail (counting from 0) returns status instead.
  void failCall(std::size_t n, SECURITY_STATUS status) {
    failAt_ = n;
    failStatus_ = status;
  }
  // The next call with this label fails with status.
  void failNext(std::string label, SECURITY_STATUS status) {
    failLabel_ = std::move(label);
    failStatus_ = status;
  }

  // Each call that can fail, in order, named by what it was for: "Acquire",
  // "Acquire old", "ISC first", "ISC handshake", "ISC post", "ISC shutdown",
  // "Query cert", "Query info", "Query sizes", "Decrypt", "Encrypt", "Apply shutdown".
  const std::vector<std::string>& calls() const { return calls_; }
  // Where the stream left the documented sequence.
  const std::vector<std::string>& faults() const { return faults_; }
  // How often a call answered SEC_E_INCOMPLETE_MESSAGE with SECBUFFER_MISSING.
  int incompleteAnswers() const { return incomplete_; }
  // How often a post-handshake message was taken with nothing behind it, so
  // that the stream has to read again.
  int drainedAnswers() const { return drained_; }
  // The credentials handle and target name of each handshake begun, which
  // Schannel's session cache keys on.
  struct Start {
    ULONG_PTR credentials;
    std::wstring target;
  };
  const std::vector<Start>& starts() const { return starts_; }
  // Buffers handed out and not freed yet; contexts made and not deleted yet.
  std::size_t liveBuffers() const { return buffers_.size(); }
  int liveContexts() const { return contexts_; }

 private:
  static ScriptedSspi* current_;
  static SECURITY_STATUS SEC_ENTRY acquire(SEC_WCHAR*, SEC_WCHAR*, ULONG, void*, void*, SEC_GET_KEY_FN, void*,
                                           PCredHandle, PTimeStamp);
  static SECURITY_STATUS SEC_ENTRY freeCredentials(PCredHandle);
  static SECURITY_STATUS SEC_ENTRY initialize(PCredHandle, PCtxtHandle, SEC_WCHAR*, ULONG, ULONG, ULONG, PSecBufferDesc,
                                              ULONG, PCtxtHandle, PSecBufferDesc, PULONG, PTimeStamp);
  static SECURITY_STATUS SEC_ENTRY deleteContext(PCtxtHandle);
  static SECURITY_STATUS SEC_ENTRY applyControl(PCtxtHandle, PSecBufferDesc);
  static SECURITY_STATUS SEC_ENTRY query(PCtxtHandle, ULONG, void*);
  static SECURITY_STATUS SEC_ENTRY freeBuffer(void*);
  static SECURITY_STATUS SEC_ENTRY encrypt(PCtxtHandle, ULONG, PSecBufferDesc, ULONG);
  static SECURITY_STATUS SEC_ENTRY decrypt(PCtxtHandle, PSecBufferDesc, ULONG, PULONG);

  // Counts the call; true (and status set) when it is the one to fail.
  bool fails(const std::string& label, SECURITY_STATUS& status);
  void* give(const std::string& bytes);
  SECURITY_STATUS handshake(PSecBufferDesc input, PSecBufferDesc output, PULONG attrs);
  SECURITY_STATUS postHandshake(PSecBufferDesc input, PSecBufferDesc output);

  enum class Phase { Hello, Handshake, Open };

  SecurityFunctionTableW table_{};
  DWORD wanted_;
  DWORD agreed_ = SP_PROT_TLS1_2_CLIENT;
  Phase phase_ = Phase::Hello;
  bool shutdown_ = false;
  char post_ = 0;              // a post-handshake message that waits for InitializeSecurityContext
  std::string expectedToken_;  // the SECBUFFER_EXTRA that came with it
  int recvEpoch_ = 0, sendEpoch_ = 0;
  PCCERT_CONTEXT cert_ = nullptr;

  std::size_t failAt_ = static_cast<std::size_t>(-1);
  std::string failLabel_;
  SECURITY_STATUS failStatus_ = SEC_E_OK;
  std::vector<std::string> calls_;
  std::vector<std::string> faults_;
  int incomplete_ = 0;
  int drained_ = 0;
  std::vector<Start> starts_;
  ULONG_PTR nextCredentials_ = 100;
  std::set<void*> buffers_;
  int contexts_ = 0;
};

}  // namespace qm::test
