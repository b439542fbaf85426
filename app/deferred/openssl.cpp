// The OpenSSL functions the program calls itself, forwarded to the libraries opened on first use
// (libcurl opens the same ones for its connections).

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "deferred_library.hpp"

extern "C" {

int OPENSSL_init_crypto(uint64_t options, const OPENSSL_INIT_SETTINGS* settings) {
  OMBRIX_DEFERRED(crypto, OPENSSL_init_crypto);
  return real(options, settings);
}

int SSL_CTX_load_verify_locations(SSL_CTX* context, const char* file, const char* path) {
  OMBRIX_DEFERRED(ssl, SSL_CTX_load_verify_locations);
  return real(context, file, path);
}

X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* context) {
  OMBRIX_DEFERRED(ssl, SSL_CTX_get_cert_store);
  return real(context);
}

// Reading the extra CA file once and adding its content to each connection's store.
BIO* BIO_new_file(const char* file, const char* mode) {
  OMBRIX_DEFERRED(crypto, BIO_new_file);
  return real(file, mode);
}

int BIO_free(BIO* bio) {
  OMBRIX_DEFERRED(crypto, BIO_free);
  return real(bio);
}

STACK_OF(X509_INFO) * PEM_X509_INFO_read_bio(BIO* bio, STACK_OF(X509_INFO) * infos, pem_password_cb* cb, void* user) {
  OMBRIX_DEFERRED(crypto, PEM_X509_INFO_read_bio);
  return real(bio, infos, cb, user);
}

int OPENSSL_sk_num(const OPENSSL_STACK* stack) {
  OMBRIX_DEFERRED(crypto, OPENSSL_sk_num);
  return real(stack);
}

void* OPENSSL_sk_value(const OPENSSL_STACK* stack, int i) {
  OMBRIX_DEFERRED(crypto, OPENSSL_sk_value);
  return real(stack, i);
}

void OPENSSL_sk_pop_free(OPENSSL_STACK* stack, OPENSSL_sk_freefunc free_item) {
  OMBRIX_DEFERRED(crypto, OPENSSL_sk_pop_free);
  real(stack, free_item);
}

void X509_INFO_free(X509_INFO* info) {
  OMBRIX_DEFERRED(crypto, X509_INFO_free);
  real(info);
}

int X509_up_ref(X509* cert) {
  OMBRIX_DEFERRED(crypto, X509_up_ref);
  return real(cert);
}

void X509_free(X509* cert) {
  OMBRIX_DEFERRED(crypto, X509_free);
  real(cert);
}

int X509_CRL_up_ref(X509_CRL* crl) {
  OMBRIX_DEFERRED(crypto, X509_CRL_up_ref);
  return real(crl);
}

void X509_CRL_free(X509_CRL* crl) {
  OMBRIX_DEFERRED(crypto, X509_CRL_free);
  real(crl);
}

int X509_STORE_add_cert(X509_STORE* store, X509* cert) {
  OMBRIX_DEFERRED(crypto, X509_STORE_add_cert);
  return real(store, cert);
}

int X509_STORE_add_crl(X509_STORE* store, X509_CRL* crl) {
  OMBRIX_DEFERRED(crypto, X509_STORE_add_crl);
  return real(store, crl);
}

}  // extern "C"
