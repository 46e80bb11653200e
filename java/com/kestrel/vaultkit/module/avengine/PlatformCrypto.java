package com.kestrel.vaultkit.module.avengine;

import java.security.GeneralSecurityException;
import java.security.KeyFactory;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.PublicKey;
import java.security.Signature;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PSSParameterSpec;
import java.security.spec.X509EncodedKeySpec;

/**
 * The platform's crypto for the device library: the signatures of package signers (RSA PKCS#1
 * and PSS, ECDSA, DSA) and the digests the library does not carry. Called by the library only
 * (by name: consumer-rules.pro keeps it). Every failure, an exception included, is a failed check.
 */
final class PlatformCrypto {
  private PlatformCrypto() {}

  /**
   * True when {@code signature} over {@code data} verifies by {@code algorithm} ("SHA256withRSA",
   * "SHA256withRSA/PSS", "SHA256withECDSA", "SHA1withDSA", ...) with the key of the DER
   * SubjectPublicKeyInfo {@code spki}; {@code saltLength} is the PSS salt in bytes.
   */
  static boolean verify(
      String algorithm, byte[] spki, byte[] data, byte[] signature, int saltLength) {
    try {
      PublicKey key =
          KeyFactory.getInstance(keyAlgorithm(algorithm))
              .generatePublic(new X509EncodedKeySpec(spki));
      Signature verifier = signatureOf(algorithm, saltLength);
      verifier.initVerify(key);
      verifier.update(data);
      return verifier.verify(signature);
    } catch (GeneralSecurityException | RuntimeException e) {
      return false;
    }
  }

  /** The digest of {@code data} by {@code algorithm} ("SHA-1", "SHA-384", ...); null on failure. */
  static byte[] digest(String algorithm, byte[] data) {
    try {
      return MessageDigest.getInstance(algorithm).digest(data);
    } catch (GeneralSecurityException | RuntimeException e) {
      return null;
    }
  }

  private static String keyAlgorithm(String algorithm) throws NoSuchAlgorithmException {
    if (algorithm.endsWith("withRSA") || algorithm.endsWith("withRSA/PSS")) return "RSA";
    if (algorithm.endsWith("withECDSA")) return "EC";
    if (algorithm.endsWith("withDSA")) return "DSA";
    throw new NoSuchAlgorithmException(algorithm);
  }

  // PSS as Android names it ("SHA256withRSA/PSS": the salt as long as the digest, MGF1 with the
  // same digest), or OpenJDK's RSASSA-PSS with those parameters given.
  private static Signature signatureOf(String algorithm, int saltLength)
      throws GeneralSecurityException {
    if (!algorithm.endsWith("/PSS")) return Signature.getInstance(algorithm);
    String digest = "SHA-" + algorithm.substring(3, algorithm.indexOf("with"));
    PSSParameterSpec parameters =
        new PSSParameterSpec(digest, "MGF1", new MGF1ParameterSpec(digest), saltLength, 1);
    Signature signature;
    try {
      signature = Signature.getInstance(algorithm);
      if (saltLength == MessageDigest.getInstance(digest).getDigestLength()) return signature;
    } catch (NoSuchAlgorithmException e) {
      signature = Signature.getInstance("RSASSA-PSS");
    }
    signature.setParameter(parameters);
    return signature;
  }
}
