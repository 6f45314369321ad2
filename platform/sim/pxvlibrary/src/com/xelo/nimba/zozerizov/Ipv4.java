package com.xelo.nimba.zozerizov;

import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.UnknownHostException;

/**
 * The IPv4 address of an item of the address list, read as the system's address parser reads
 * a dotted address: one to four parts, each decimal, octal (a leading 0) or hexadecimal (0x),
 * the last part filling the remaining bytes, and whitespace allowed after it. No name is ever
 * looked up here: the plug-in resolved the names before the list reached the class.
 */
final class Ipv4 {
    private Ipv4() {}

    /** The address, or null when the text is no dotted address. */
    static Inet4Address parse(String text) {
        int end = text.length();
        while (end > 0 && Character.isWhitespace(text.charAt(end - 1))) end--;
        String body = text.substring(0, end);
        if (body.isEmpty() || body.endsWith(".")) return null;
        String[] parts = body.split("\\.", -1);
        if (parts.length > 4) return null;
        long[] values = new long[parts.length];
        for (int i = 0; i < parts.length; i++) {
            Long v = number(parts[i]);
            if (v == null) return null;
            values[i] = v;
        }
        long address = 0;
        for (int i = 0; i < parts.length - 1; i++) {
            if (values[i] > 0xFF) return null;
            address |= values[i] << (24 - 8 * i);
        }
        long last = values[parts.length - 1];
        if (last >= (1L << (8 * (5 - parts.length)))) return null;
        address |= last;
        byte[] bytes = {(byte) (address >>> 24), (byte) (address >>> 16), (byte) (address >>> 8),
                        (byte) address};
        try {
            return (Inet4Address) InetAddress.getByAddress(bytes);
        } catch (UnknownHostException e) {
            return null;  // four bytes are always an address
        }
    }

    private static Long number(String part) {
        int radix = 10;
        String digits = part;
        if (part.startsWith("0x") || part.startsWith("0X")) {
            radix = 16;
            digits = part.substring(2);
            if (digits.isEmpty()) return 0L;  // "0x" alone reads as 0
        } else if (part.length() > 1 && part.startsWith("0")) {
            radix = 8;
            digits = part.substring(1);
        }
        if (digits.isEmpty() || digits.length() > 11) return null;
        for (int i = 0; i < digits.length(); i++) {
            if (Character.digit(digits.charAt(i), radix) < 0 || digits.charAt(i) > 0x7F) return null;
        }
        return Long.parseLong(digits, radix);
    }
}
