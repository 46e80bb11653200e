package com.kestrel.vaultkit.module.avengine;

/** Hexadecimal text of bytes, for test tables and the native peer's lines. */
final class Hex {
  private Hex() {}

  private static final char[] DIGITS = "0123456789abcdef".toCharArray();

  // A table, not String.format: the AddressSanitizer build runs the JVM interpreted.
  static String of(byte[] bytes) {
    char[] out = new char[2 * bytes.length];
    for (int i = 0; i < bytes.length; i++) {
      out[2 * i] = DIGITS[(bytes[i] >> 4) & 15];
      out[2 * i + 1] = DIGITS[bytes[i] & 15];
    }
    return new String(out);
  }

  /** Bytes of hex digits; spaces are ignored ("08 0c"). */
  static byte[] bytes(String text) {
    String digits = text.replace(" ", "");
    byte[] out = new byte[digits.length() / 2];
    for (int i = 0; i < out.length; i++) {
      out[i] = (byte) (Character.digit(digits.charAt(2 * i), 16) << 4
          | Character.digit(digits.charAt(2 * i + 1), 16));
    }
    return out;
  }
}
