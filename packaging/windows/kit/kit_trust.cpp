// Trusts the kit's test CA for the current user, or takes that trust back:
//   qm_kit_trust.exe add|remove <ca.pem>
// Windows asks the user to confirm either change to the Root store; the kit
// removes its CA when it is done, since the kit ships the servers' keys.
// The Windows headers depend on their order.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool readDer(const char* path, std::vector<BYTE>& der) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return false;
  DWORD size = 0;
  if (!CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    return false;
  }
  der.resize(size);
  if (!CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr)) {
    return false;
  }
  der.resize(size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool add = argc == 3 && std::strcmp(argv[1], "add") == 0;
  if (argc != 3 || (!add && std::strcmp(argv[1], "remove") != 0)) {
    std::fprintf(stderr, "usage: %s add|remove <ca.pem>\n", argv[0]);
    return 2;
  }
  std::vector<BYTE> der;
  if (!readDer(argv[2], der)) {
    std::fprintf(stderr, "%s: not a readable PEM certificate (error %lu)\n", argv[2], GetLastError());
    return 1;
  }
  // Removal looks only in the user's own registry store, where adding put it:
  // found through the whole Root collection, wine deletes it from memory only.
  HCERTSTORE store = CertOpenStore(add ? CERT_STORE_PROV_SYSTEM_W : CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "cannot open the Root store (error %lu)\n", GetLastError());
    return 1;
  }
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (cert == nullptr) {
    std::fprintf(stderr, "%s: not a certificate (error %lu)\n", argv[2], GetLastError());
    CertCloseStore(store, 0);
    return 1;
  }
  BOOL done = FALSE;
  if (add) {
    done = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  } else {
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    // Nothing to take back is what removing wants to reach.
    done = found == nullptr ? TRUE : CertDeleteCertificateFromStore(found);
  }
  const DWORD err = GetLastError();
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  if (!done) {
    std::fprintf(stderr, "%s: cannot %s the certificate (error 0x%08lX)\n", argv[2], argv[1], err);
    return 1;
  }
  return 0;
}
