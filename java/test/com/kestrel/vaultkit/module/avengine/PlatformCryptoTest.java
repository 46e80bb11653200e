package com.kestrel.vaultkit.module.avengine;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.MessageDigest;
import java.security.Signature;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PSSParameterSpec;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/**
 * The platform's crypto as the device library calls it, with signatures the JVM's own providers
 * make: each names its algorithm as the library does, and every failure is a plain false.
 */
class PlatformCryptoTest {
  private static final byte[] DATA =
      "signed data of a package signer".getBytes(StandardCharsets.UTF_8);

  private static KeyPair pair(String algorithm, int bits) throws Exception {
    KeyPairGenerator generator = KeyPairGenerator.getInstance(algorithm);
    generator.initialize(bits);
    return generator.generateKeyPair();
  }

  private static byte[] sign(String algorithm, KeyPair pair, PSSParameterSpec pss)
      throws Exception {
    Signature signer = Signature.getInstance(pss == null ? algorithm : "RSASSA-PSS");
    if (pss != null) signer.setParameter(pss);
    signer.initSign(pair.getPrivate());
    signer.update(DATA);
    return signer.sign();
  }

  private static PSSParameterSpec pss(String digest, int salt) {
    return new PSSParameterSpec(digest, "MGF1", new MGF1ParameterSpec(digest), salt, 1);
  }

  /** The signature verifies as made, not when a bit of it or of the data flips, nor cut keys. */
  private static void verifiesOnlyAsMade(String name, KeyPair pair, byte[] signature, int salt) {
    byte[] key = pair.getPublic().getEncoded();
    assertTrue(PlatformCrypto.verify(name, key, DATA, signature, salt), name);
    byte[] flipped = signature.clone();
    flipped[flipped.length / 2] ^= 0x10;
    assertFalse(PlatformCrypto.verify(name, key, DATA, flipped, salt), name + " damaged");
    byte[] data = DATA.clone();
    data[0] ^= 1;
    assertFalse(PlatformCrypto.verify(name, key, data, signature, salt), name + " other data");
    byte[] cut = Arrays.copyOf(key, key.length - 1);
    assertFalse(PlatformCrypto.verify(name, cut, DATA, signature, salt), name + " cut key");
  }

  @Test
  void signaturesOfEveryKindVerifyByTheLibrarysNames() throws Exception {
    KeyPair rsa = pair("RSA", 2048);
    KeyPair ec = pair("EC", 256);
    KeyPair dsa = pair("DSA", 2048);
    verifiesOnlyAsMade("SHA256withRSA", rsa, sign("SHA256withRSA", rsa, null), 0);
    verifiesOnlyAsMade("SHA1withRSA", rsa, sign("SHA1withRSA", rsa, null), 0);
    verifiesOnlyAsMade("SHA256withECDSA", ec, sign("SHA256withECDSA", ec, null), 0);
    verifiesOnlyAsMade("SHA256withDSA", dsa, sign("SHA256withDSA", dsa, null), 0);
    verifiesOnlyAsMade("SHA256withRSA/PSS", rsa, sign(null, rsa, pss("SHA-256", 32)), 32);
    verifiesOnlyAsMade("SHA512withRSA/PSS", rsa, sign(null, rsa, pss("SHA-512", 64)), 64);
    verifiesOnlyAsMade("SHA256withRSA/PSS", rsa, sign(null, rsa, pss("SHA-256", 20)), 20);
  }

  @Test
  void aWrongSaltAKeyOfAnotherKindOrAnUnknownNameIsNoSignature() throws Exception {
    KeyPair rsa = pair("RSA", 2048);
    KeyPair ec = pair("EC", 256);
    byte[] pss = sign(null, rsa, pss("SHA-256", 32));
    byte[] key = rsa.getPublic().getEncoded();
    assertFalse(PlatformCrypto.verify("SHA256withRSA/PSS", key, DATA, pss, 20));
    assertFalse(PlatformCrypto.verify("SHA256withRSA/PSS", key, DATA, pss, -1));
    assertFalse(PlatformCrypto.verify("SHA256withRSA", key, DATA, pss, 0));
    byte[] ecdsa = sign("SHA256withECDSA", ec, null);
    assertFalse(PlatformCrypto.verify("SHA256withECDSA", key, DATA, ecdsa, 0));
    assertFalse(PlatformCrypto.verify("SHA256withECDSA", new byte[0], DATA, ecdsa, 0));
    assertFalse(PlatformCrypto.verify("SHA256withRot13", key, DATA, pss, 0));
    assertFalse(PlatformCrypto.verify("SHA256withECDSA", ec.getPublic().getEncoded(), DATA,
        new byte[] {0x30, 0x02, 0x02}, 0));
  }

  @Test
  void digestsByTheirJavaNamesAndNullForAnUnknownOne() throws Exception {
    for (String name : new String[] {"SHA-1", "SHA-224", "SHA-384"}) {
      assertArrayEquals(
          MessageDigest.getInstance(name).digest(DATA), PlatformCrypto.digest(name, DATA));
    }
    assertEquals(20, PlatformCrypto.digest("SHA-1", new byte[0]).length);
    assertNull(PlatformCrypto.digest("SHA-0", DATA));
  }
}
