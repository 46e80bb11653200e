package com.kestrel.vaultkit.module.avengine.codec;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;

/**
 * The key order of the format's maps: ascending unsigned bytes of the UTF-8 form, as the native
 * side sorts its byte strings. (String.compareTo orders UTF-16 units, which differs for characters
 * beyond U+FFFF.)
 */
final class Utf8Order {
  static final Comparator<String> COMPARATOR = Utf8Order::compare;

  private Utf8Order() {}

  static int compare(String a, String b) {
    byte[] x = a.getBytes(StandardCharsets.UTF_8);
    byte[] y = b.getBytes(StandardCharsets.UTF_8);
    int n = Math.min(x.length, y.length);
    for (int i = 0; i < n; i++) {
      int d = (x[i] & 0xFF) - (y[i] & 0xFF);
      if (d != 0) return d;
    }
    return x.length - y.length;
  }

  static <V> List<Map.Entry<String, V>> sorted(Map<String, V> map) {
    List<Map.Entry<String, V>> entries = new ArrayList<>(map.entrySet());
    entries.sort(Map.Entry.comparingByKey(COMPARATOR));
    return entries;
  }
}
