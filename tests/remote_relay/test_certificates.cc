// A certificate authority made for one test, and the server certificates
// it signs (declared in test_relay.h).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "remote_relay/test_relay.h"

namespace dz::test {

namespace {

// One deleter serves all three OpenSSL types: the overload matching the pointer picks the right
// free function.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

std::unique_ptr<EVP_PKEY, Deleter> new_key() { return std::unique_ptr<EVP_PKEY, Deleter>(EVP_EC_gen("P-256")); }

// A null `issuer` makes the certificate name itself as issuer, so `issuer_key` must then be its
// own key. `dns_name` is read only when `ca` is false.
std::unique_ptr<X509, Deleter> new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                               EVP_PKEY* issuer_key, bool ca, const std::string& dns_name,
                                               long serial) {
  std::unique_ptr<X509, Deleter> cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are seconds from now: starting an hour back tolerates a peer whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // The certificate takes its own copy, appended at the end (-1), so `ext` is still freed here.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_ext_key_usage, "serverAuth");
    // Clients match the host against this entry; when it is present, the common name is normally
    // ignored.
    add(NID_subject_alt_name, "DNS:" + dns_name);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

template <class Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own memory, so the bytes are copied out before `bio` is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates make_test_certificates(const std::string& host_name) {
  auto ca_key = new_key();
  // Self-signed: the CA's key is both subject key and signing key. It is not returned, so this CA
  // signs nothing after this call.
  auto ca = new_certificate(ca_key.get(), "diverez test CA", nullptr, ca_key.get(), true, "", 1);
  auto key = new_key();
  auto cert = new_certificate(key.get(), host_name, ca.get(), ca_key.get(), false, host_name, 2);
  TestCertificates out;
  out.ca_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); });
  out.certificate_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  // The null cipher writes the key unencrypted, so it loads without a passphrase.
  out.private_key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace dz::test
