package com.xelo.nimba.zozerizov;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.channels.Channels;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Instant;
import java.util.Set;

/**
 * The class's trace: off, or on into a file of the rooted log directory LOG_DIRECTORY, or into
 * the standard error stream when the object was made with the verbose file (the plug-in put
 * its standard error there). The names that set_logfile and set_trace take come from clients
 * (node attributes, action codes), so only a plain file name is taken: not empty, at most 255
 * bytes, no '/', no control character, neither "." nor "..". Files are made with mode 0600 and
 * never opened through a link. Trace lines name calls and their codes, never a password.
 */
final class PxvTrace {
    static final String DEFAULT_FILE = "pxvlibrary.log";

    private int level;
    private String fileName = DEFAULT_FILE;
    private boolean toStandardError;

    PxvTrace(boolean verbose) {
        if (verbose) {
            level = 1;
            toStandardError = true;
        }
    }

    static boolean isPlainName(String name) {
        if (name.isEmpty() || name.equals(".") || name.equals("..")) return false;
        if (name.getBytes(StandardCharsets.UTF_8).length > 255) return false;
        for (int i = 0; i < name.length(); i++) {
            char c = name.charAt(i);
            if (c == '/' || c < ' ' || c == 0x7F) return false;
        }
        return true;
    }

    /** The trace file: name, or the default one for null. INVALID_ARGUMENT for another name. */
    synchronized int setLogfile(String name) {
        if (name != null && !isPlainName(name)) return PxvCodes.INVALID_ARGUMENT;
        fileName = name != null ? name : DEFAULT_FILE;
        toStandardError = false;
        return PxvCodes.OK;
    }

    /** The trace level (0 off), and the trace file when name is not null. */
    synchronized int setTrace(int newLevel, String name) {
        if (name != null) {
            if (!isPlainName(name)) return PxvCodes.INVALID_ARGUMENT;
            fileName = name;
            toStandardError = false;
        }
        level = newLevel;
        return PxvCodes.OK;
    }

    synchronized void line(String text) {
        if (level <= 0) return;
        String line = Instant.now() + " " + text + "\n";
        if (toStandardError) {
            System.err.print(line);
            return;
        }
        try {
            Path dir = PxvSettings.rooted(PxvSettings.LOG_DIRECTORY);
            if (!Files.isDirectory(dir, LinkOption.NOFOLLOW_LINKS)) {
                Files.createDirectories(dir, PosixFilePermissions.asFileAttribute(
                        PosixFilePermissions.fromString("rwx------")));
            }
            Set<OpenOption> options = Set.of(StandardOpenOption.CREATE, StandardOpenOption.APPEND,
                    StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS);
            try (OutputStream out = Channels.newOutputStream(Files.newByteChannel(dir.resolve(fileName),
                    options, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"))))) {
                out.write(line.getBytes(StandardCharsets.UTF_8));
            }
        } catch (IOException e) {
            System.err.println("pxvlibrary: the trace file " + fileName + " cannot be written: " + e);
            level = 0;
        }
    }
}
