#include "platform/base/error.hpp"

namespace qm {

struct Error::Rep {
  Kind kind = Kind::Plain;
  std::string text;  // plain text, or the wrapper's prefix, or the close reason
  Error inner;
  std::string op, network, local, remote;
  int code = 0;
  Condition condition = Condition::Other;
};

namespace {

std::string_view closeCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return {};
  }
}

}  // namespace

Error Error::plain(std::string text, Condition condition) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->condition = condition;
  return Error(std::move(rep));
}

Error Error::eof() {
  static const Error kEof = [] {
    auto rep = std::make_shared<Rep>();
    rep->kind = Kind::Eof;
    rep->text = "EOF";
    return Error(std::move(rep));
  }();
  return kEof;
}

Error Error::wrap(std::string prefix, Error inner) {
  auto rep = std::make_shared<Rep>();
  rep->kind = Kind::Wrapped;
  rep->text = std::move(prefix);
  rep->inner = std::move(inner);
  return Error(std::move(rep));
}

Error Error::net(std::string op, std::string network, std::string local, std::string remote, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->kind = Kind::Net;
  rep->op = std::move(op);
  rep->network = std::move(network);
  rep->local = std::move(local);
  rep->remote = std::move(remote);
  rep->inner = std::move(cause);
  return Error(std::move(rep));
}

Error Error::close(int code, std::string reason) {
  auto rep = std::make_shared<Rep>();
  rep->kind = Kind::Close;
  rep->code = code;
  rep->text = std::move(reason);
  return Error(std::move(rep));
}

Error::Kind Error::kind() const { return rep_ ? rep_->kind : Kind::None; }

Error Error::inner() const { return rep_ ? rep_->inner : Error(); }

Error::Condition Error::condition() const {
  if (!rep_) return Condition::Other;
  if (rep_->kind == Kind::Net) return rep_->inner.condition();
  return rep_->condition;
}

int Error::closeCode() const { return kind() == Kind::Close ? rep_->code : 0; }

std::string_view Error::closeReason() const {
  return kind() == Kind::Close ? std::string_view(rep_->text) : std::string_view();
}

std::string_view Error::netOp() const { return kind() == Kind::Net ? std::string_view(rep_->op) : std::string_view(); }

std::string Error::message() const {
  if (!rep_) return "<nil>";
  switch (rep_->kind) {
    case Kind::None:
    case Kind::Plain:
    case Kind::Eof: return rep_->text;
    case Kind::Wrapped: return rep_->text + ": " + rep_->inner.message();
    case Kind::Net: {
      std::string out = rep_->op + " " + rep_->network;
      if (!rep_->local.empty() && !rep_->remote.empty()) {
        out += " " + rep_->local + "->" + rep_->remote;
      } else if (!rep_->local.empty() || !rep_->remote.empty()) {
        out += " " + (rep_->remote.empty() ? rep_->local : rep_->remote);
      }
      if (rep_->inner) out += ": " + rep_->inner.message();
      return out;
    }
    case Kind::Close: {
      std::string out = "websocket: close " + std::to_string(rep_->code);
      if (auto name = closeCodeName(rep_->code); !name.empty()) {
        out += " (";
        out += name;
        out += ")";
      }
      if (!rep_->text.empty()) out += ": " + rep_->text;
      return out;
    }
  }
  return rep_->text;
}

}  // namespace qm
