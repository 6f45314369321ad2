package com.xelo.nimba.zozerizov;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Faults for the tests, read from the rooted file FAULT_FILE at every call of a method. Each
 * line is
 *
 * <pre>
 *   address method outcome [count]
 * </pre>
 *
 * address: one address of the object's list, the whole list, or "*"; method: the Java method
 * ("connect", "query", ...; "main" for the factory), or for extended_cmd also its action
 * ("registerNodePowerChanged"), or "*"; outcome: a return code the call answers without doing
 * anything, "throw" (the call throws), or "stall:MS" (the call waits MS milliseconds, then goes
 * on with the next line that matches, or does its work); count: how many calls the line
 * applies to in this process (unlimited without one). Lines starting with '#' and empty lines
 * are skipped; a line that does not read is skipped too.
 */
final class FaultFile {
    /** An outcome that makes the call throw. */
    static final class InjectedFault extends RuntimeException {
        private static final long serialVersionUID = 1L;

        InjectedFault(String what) {
            super("injected fault: " + what);
        }
    }

    private static final Map<String, Integer> USES = new HashMap<>();

    private FaultFile() {}

    /**
     * The return code the call must answer, or null when it does its work. Throws InjectedFault
     * for "throw"; waits for "stall:MS".
     */
    static Integer apply(String addressList, List<String> addresses, String method, String action) {
        Path path = PxvSettings.rooted(PxvSettings.FAULT_FILE);
        List<String> lines;
        try {
            lines = Files.readAllLines(path, StandardCharsets.UTF_8);
        } catch (NoSuchFileException e) {
            return null;
        } catch (IOException e) {
            return null;  // an unreadable fault file holds no fault
        }
        for (String raw : lines) {
            String line = raw.trim();
            if (line.isEmpty() || line.startsWith("#")) continue;
            String[] w = line.split("\\s+");
            if (w.length < 3 || w.length > 4) continue;
            boolean addressMatches = w[0].equals("*") || w[0].equals(addressList) || addresses.contains(w[0]);
            boolean methodMatches = w[1].equals("*") || w[1].equals(method) || (action != null && w[1].equals(action));
            if (!addressMatches || !methodMatches) continue;
            if (w.length == 4 && !take(line, w[3])) continue;
            if (w[2].equals("throw")) throw new InjectedFault(line);
            if (w[2].startsWith("stall:")) {
                try {
                    Thread.sleep(Long.parseLong(w[2].substring(6)));
                } catch (NumberFormatException e) {
                    continue;
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                continue;
            }
            try {
                return Integer.parseInt(w[2]);
            } catch (NumberFormatException e) {
                continue;
            }
        }
        return null;
    }

    /** Counts one use of a counted line; false once it is spent. */
    private static synchronized boolean take(String line, String count) {
        int limit;
        try {
            limit = Integer.parseInt(count);
        } catch (NumberFormatException e) {
            return false;
        }
        int used = USES.getOrDefault(line, 0);
        if (used >= limit) return false;
        USES.put(line, used + 1);
        return true;
    }
}
