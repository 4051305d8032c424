// Trusts a test CA for the current user: qm_add_root_ca.exe <ca.pem|ca.der>.
// Under wine this is silent; on Windows the system asks the user to confirm.
// The Windows headers depend on their order.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Exit status 2 means a wrong argument count, 1 means a read, decode or store failure, and 0 means
// the certificate is now in the current user's Root store.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <ca.pem|ca.der>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves failbit set without eofbit, so it ends up here. A file
  // read through to its end passes.
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }

  // Input without the PEM header line is taken as DER exactly as read.
  std::vector<BYTE> der(file.begin(), file.end());
  if (file.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    DWORD size = 0;
    // This first call has a null output buffer, so it only reports the decoded size. The second
    // call fills the buffer and sets size to what it wrote, and the buffer is resized to that.
    if (!CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
      std::fprintf(stderr, "%s: not a PEM certificate (error %lu)\n", argv[1], GetLastError());
      return 1;
    }
    der.resize(size);
    CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
    der.resize(size);
  }

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "cannot open the Root store (error %lu)\n", GetLastError());
    return 1;
  }
  // With REPLACE_EXISTING, running the tool twice with the same certificate succeeds rather than
  // failing as a duplicate.
  const BOOL added = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // The error is read before CertCloseStore, because that call could change the last error.
  const DWORD err = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "%s: cannot add the certificate (error 0x%08lX)\n", argv[1], err);
    return 1;
  }
  return 0;
}
