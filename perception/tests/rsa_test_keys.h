// A fresh 2048-bit RSA key pair, made once per test program.
#pragma once

#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace perception_test {

struct RsaPair {
  std::string public_pem;
  std::string private_pem;
};

// A fresh 2048-bit key for this test program.
inline const RsaPair& TestKeys() {
  static RsaPair pair = [] {
    RsaPair p;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* pub = BIO_new(BIO_s_mem());
    BIO* priv = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(pub, key);
    PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    auto n = BIO_get_mem_data(pub, &data);
    p.public_pem.assign(data, static_cast<std::size_t>(n));
    n = BIO_get_mem_data(priv, &data);
    p.private_pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(pub);
    BIO_free(priv);
    EVP_PKEY_free(key);
    return p;
  }();
  return pair;
}

}  // namespace perception_test
