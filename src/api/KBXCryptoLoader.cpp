// OpenSSL's libcrypto, loaded when a digest, a big number, a key or the stored
// password's cipher is first needed rather than when the program starts: a large
// library that a start without a sign-in (the store's figures on display) never needs.
//
// The program is linked against these definitions of the libcrypto functions it
// calls, not against libcrypto; each one loads the library (once, thread-safe),
// looks its function of that name up once and calls it. Without libcrypto every call
// fails as OpenSSL's own failures do (a null pointer, 0) and one error is logged.
//
// A libcrypto function used anywhere in the program must be listed here; the link
// fails with an undefined reference until it is, and a signature that differs from
// OpenSSL's header does not compile.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "util/KBXLibraryLoader.h"
#include "util/KBXLog.h"

#include <QString>

#include <mutex>


namespace {
void *library()
{
    static void *handle = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        QString reason;
        handle = kbxOpenLibrary({"libcrypto.so.3", "libcrypto.so"}, &reason);
        if (!handle)
            KBXLogError(QStringLiteral("OpenSSL's libcrypto could not be loaded (%1): no sign-in, API key or "
                                       "stored password can work")
                            .arg(reason));
    });
    return handle;
}

template <typename Fn>
Fn *lookUp(const char *name)
{
    void *lib = library();
    Fn *fn = nullptr;
    if (lib && !kbxResolve(lib, name, &fn))
        KBXLogError(QStringLiteral("The libcrypto found lacks %1").arg(QLatin1String(name)));
    return fn;
}
} // namespace

// A forwarding definition: `failed` is what the call returns without the library.
#define KBX_CRYPTO_FN(ret, name, params, args, failed)                             \
    ret name params                                                                \
    {                                                                              \
        static const auto fn = lookUp<std::remove_pointer_t<decltype(&::name)>>(#name); \
        return fn ? fn args : failed;                                              \
    }
#define KBX_CRYPTO_VOID(name, params, args)                                        \
    void name params                                                               \
    {                                                                              \
        static const auto fn = lookUp<std::remove_pointer_t<decltype(&::name)>>(#name); \
        if (fn)                                                                    \
            fn args;                                                               \
    }

extern "C" {

KBX_CRYPTO_FN(long, BIO_ctrl, (BIO * bp, int cmd, long larg, void *parg), (bp, cmd, larg, parg), 0)
KBX_CRYPTO_FN(int, BIO_free, (BIO * a), (a), 0)
KBX_CRYPTO_FN(BIO *, BIO_new, (const BIO_METHOD *type), (type), nullptr)
KBX_CRYPTO_FN(BIO *, BIO_new_mem_buf, (const void *buf, int len), (buf, len), nullptr)
KBX_CRYPTO_FN(const BIO_METHOD *, BIO_s_mem, (void), (), nullptr)

KBX_CRYPTO_VOID(BN_CTX_free, (BN_CTX * c), (c))
KBX_CRYPTO_FN(BN_CTX *, BN_CTX_new, (void), (), nullptr)
KBX_CRYPTO_FN(int, BN_add, (BIGNUM * r, const BIGNUM *a, const BIGNUM *b), (r, a, b), 0)
KBX_CRYPTO_FN(BIGNUM *, BN_bin2bn, (const unsigned char *s, int len, BIGNUM *ret), (s, len, ret), nullptr)
KBX_CRYPTO_FN(int, BN_bn2bin, (const BIGNUM *a, unsigned char *to), (a, to), 0)
KBX_CRYPTO_FN(int, BN_bn2binpad, (const BIGNUM *a, unsigned char *to, int tolen), (a, to, tolen), -1)
KBX_CRYPTO_VOID(BN_clear_free, (BIGNUM * a), (a))
KBX_CRYPTO_FN(int, BN_div, (BIGNUM * dv, BIGNUM *rem, const BIGNUM *m, const BIGNUM *d, BN_CTX *ctx),
              (dv, rem, m, d, ctx), 0)
KBX_CRYPTO_FN(int, BN_is_zero, (const BIGNUM *a), (a), 1)
KBX_CRYPTO_FN(int, BN_mod_exp, (BIGNUM * r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx),
              (r, a, p, m, ctx), 0)
KBX_CRYPTO_FN(int, BN_mod_mul, (BIGNUM * r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BN_CTX *ctx),
              (r, a, b, m, ctx), 0)
KBX_CRYPTO_FN(int, BN_mod_sub, (BIGNUM * r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BN_CTX *ctx),
              (r, a, b, m, ctx), 0)
KBX_CRYPTO_FN(int, BN_mul, (BIGNUM * r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx), (r, a, b, ctx), 0)
KBX_CRYPTO_FN(BIGNUM *, BN_new, (void), (), nullptr)
KBX_CRYPTO_FN(int, BN_num_bits, (const BIGNUM *a), (a), 0)
KBX_CRYPTO_VOID(BN_set_flags, (BIGNUM * b, int n), (b, n))

KBX_CRYPTO_VOID(ECDSA_SIG_free, (ECDSA_SIG * sig), (sig))
KBX_CRYPTO_VOID(ECDSA_SIG_get0, (const ECDSA_SIG *sig, const BIGNUM **pr, const BIGNUM **ps), (sig, pr, ps))
KBX_CRYPTO_FN(ECDSA_SIG *, d2i_ECDSA_SIG, (ECDSA_SIG * *a, const unsigned char **in, long len), (a, in, len),
              nullptr)
KBX_CRYPTO_VOID(ERR_clear_error, (void), ())

KBX_CRYPTO_FN(EVP_CIPHER_CTX *, EVP_CIPHER_CTX_new, (void), (), nullptr)
KBX_CRYPTO_VOID(EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
KBX_CRYPTO_FN(const EVP_CIPHER *, EVP_aes_256_cbc, (void), (), nullptr)
KBX_CRYPTO_FN(int, EVP_CipherInit_ex,
              (EVP_CIPHER_CTX * ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key,
               const unsigned char *iv, int enc),
              (ctx, cipher, impl, key, iv, enc), 0)
KBX_CRYPTO_FN(int, EVP_CipherUpdate, (EVP_CIPHER_CTX * ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),
              (ctx, out, outl, in, inl), 0)
KBX_CRYPTO_FN(int, EVP_CipherFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char *outm, int *outl), (ctx, outm, outl), 0)

KBX_CRYPTO_FN(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char *md, unsigned int *s), (ctx, md, s), 0)
KBX_CRYPTO_FN(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD *type, ENGINE *impl), (ctx, type, impl), 0)
KBX_CRYPTO_FN(int, EVP_DigestSign,
              (EVP_MD_CTX * ctx, unsigned char *sigret, size_t *siglen, const unsigned char *tbs, size_t tbslen),
              (ctx, sigret, siglen, tbs, tbslen), 0)
KBX_CRYPTO_FN(int, EVP_DigestSignInit,
              (EVP_MD_CTX * ctx, EVP_PKEY_CTX **pctx, const EVP_MD *type, ENGINE *e, EVP_PKEY *pkey),
              (ctx, pctx, type, e, pkey), 0)
KBX_CRYPTO_FN(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void *d, size_t cnt), (ctx, d, cnt), 0)
KBX_CRYPTO_FN(int, EVP_MD_CTX_copy_ex, (EVP_MD_CTX * out, const EVP_MD_CTX *in), (out, in), 0)
KBX_CRYPTO_VOID(EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
KBX_CRYPTO_FN(EVP_MD_CTX *, EVP_MD_CTX_new, (void), (), nullptr)
KBX_CRYPTO_VOID(EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
KBX_CRYPTO_FN(int, EVP_PKEY_get_base_id, (const EVP_PKEY *pkey), (pkey), 0)
KBX_CRYPTO_FN(int, EVP_PKEY_get_utf8_string_param,
              (const EVP_PKEY *pkey, const char *key_name, char *str, size_t max_buf_sz, size_t *out_sz),
              (pkey, key_name, str, max_buf_sz, out_sz), 0)
KBX_CRYPTO_FN(const EVP_MD *, EVP_get_digestbyname, (const char *name), (name), nullptr)
KBX_CRYPTO_FN(const EVP_MD *, EVP_sha1, (void), (), nullptr)
KBX_CRYPTO_FN(const EVP_MD *, EVP_sha256, (void), (), nullptr)
KBX_CRYPTO_FN(EVP_PKEY *, PEM_read_bio_PrivateKey, (BIO * out, EVP_PKEY **x, pem_password_cb *cb, void *u),
              (out, x, cb, u), nullptr)
KBX_CRYPTO_FN(int, PEM_write_bio_PUBKEY, (BIO * out, const EVP_PKEY *x), (out, x), 0)
KBX_CRYPTO_FN(int, PKCS5_PBKDF2_HMAC,
              (const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter, const EVP_MD *digest,
               int keylen, unsigned char *out),
              (pass, passlen, salt, saltlen, iter, digest, keylen, out), 0)
KBX_CRYPTO_FN(int, RAND_priv_bytes, (unsigned char *buf, int num), (buf, num), 0)
KBX_CRYPTO_FN(unsigned char *, SHA1, (const unsigned char *d, size_t n, unsigned char *md), (d, n, md), nullptr)

// Without the library there is nothing to wipe: no secret was computed by it.
void OPENSSL_cleanse(void *ptr, size_t len)
{
    static const auto fn = lookUp<std::remove_pointer_t<decltype(&::OPENSSL_cleanse)>>("OPENSSL_cleanse");
    if (fn) {
        fn(ptr, len);
        return;
    }
    volatile unsigned char *p = static_cast<volatile unsigned char *>(ptr);
    while (len--)
        *p++ = 0;
}

} // extern "C"
