/* The key type words of this host's key pair, as the platform's key generator
 * (qzsec-keygen) writes them into the key files and as they travel in host tokens. The host
 * authentication library stores and returns any type word unchanged; these are the ones the
 * platform makes and reads.
 *
 * A key file holds three 32-bit words in the host's byte order (magic 0x7B3D0001, the type
 * word, the key length) and then the key bytes:
 *   SEC_HOSTKEY_ED25519  public: the 32-byte raw Ed25519 public key
 *                        private: the 32-byte raw Ed25519 private key (the seed)
 *   SEC_HOSTKEY_RSA3072  public: DER SubjectPublicKeyInfo of a 3072-bit RSA key
 *                        private: DER PKCS#8 PrivateKeyInfo, not encrypted
 * The family's older words 0x2001 (512-bit RSA) and 0x2002 (1024-bit RSA) are read where
 * they occur but never made. */
#ifndef SEC_HOST_KEY_TYPES_H
#define SEC_HOST_KEY_TYPES_H

#define SEC_KEYFILE_MAGIC 0x7B3D0001u
#define SEC_KEYFILE_HDRLEN 12u

#define SEC_HOSTKEY_RSA512 0x2001u  /* the family's; never made */
#define SEC_HOSTKEY_RSA1024 0x2002u /* the family's; never made */
#define SEC_HOSTKEY_ED25519 0x4E4B0001u
#define SEC_HOSTKEY_RSA3072 0x4E4B0002u

#endif
