package com.xelo.nimba.zozerizov;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * The words of the service processors' line protocol: a line is words separated by single
 * blanks. In a word the bytes '%', blank, the control characters and 0x7F are written as '%'
 * and two upper-case hex digits; every other byte (UTF-8 included) stands for itself, so any
 * text travels as one word and a word is never empty.
 */
final class SpWords {
    private static final char[] HEX = "0123456789ABCDEF".toCharArray();

    private SpWords() {}

    static String encode(String text) {
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        ByteArrayOutputStream out = new ByteArrayOutputStream(bytes.length + 8);
        for (byte b : bytes) {
            int c = b & 0xFF;
            if (c == '%' || c <= ' ' || c == 0x7F) {
                out.write('%');
                out.write(HEX[c >> 4]);
                out.write(HEX[c & 0xF]);
            } else {
                out.write(c);
            }
        }
        return new String(out.toByteArray(), StandardCharsets.UTF_8);
    }

    /** The line of the given texts (none may be empty), without its line feed. */
    static String join(String... texts) {
        StringBuilder line = new StringBuilder();
        for (String t : texts) {
            if (line.length() > 0) line.append(' ');
            line.append(encode(t));
        }
        return line.toString();
    }

    /** The decoded words of a line (bytes without the line feed), or null when it is no line of words. */
    static List<String> split(byte[] line, int length) {
        if (length > 0 && line[length - 1] == '\r') length--;
        List<String> words = new ArrayList<>();
        ByteArrayOutputStream word = new ByteArrayOutputStream();
        boolean inWord = false;
        for (int i = 0; i < length; i++) {
            int c = line[i] & 0xFF;
            if (c == ' ') {
                if (!inWord) return null;  // a leading blank, or two in a row
                words.add(new String(word.toByteArray(), StandardCharsets.UTF_8));
                word.reset();
                inWord = false;
                continue;
            }
            if (c < ' ' || c == 0x7F) return null;
            inWord = true;
            if (c != '%') {
                word.write(c);
                continue;
            }
            if (i + 2 >= length) return null;
            int hi = Character.digit(line[i + 1], 16), lo = Character.digit(line[i + 2], 16);
            if (hi < 0 || lo < 0) return null;
            word.write(hi * 16 + lo);
            i += 2;
        }
        if (inWord) {
            words.add(new String(word.toByteArray(), StandardCharsets.UTF_8));
        } else if (!words.isEmpty()) {
            return null;  // a trailing blank
        }
        return words;
    }
}
