package com.xelo.nimba.zozerizov;

import java.io.IOException;
import java.io.InputStream;
import java.nio.channels.Channels;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.Arrays;
import java.util.List;
import java.util.Set;

/**
 * The user id and password with which the class logs on to a service processor, from the
 * credential store: the entry of the first address of the address list that has one (entries
 * are named by dotted addresses, as the store's command names them through the platform's host
 * look-ups). An entry is the user id, one blank and the encrypted password; the decryption
 * library gives the password back through the plug-in's native pw_decrypt. Entries are opened
 * without following links and must be regular files. The password is never written anywhere.
 */
final class Credentials {
    /** The most bytes read of an entry: a user id of up to 498 bytes, a blank, 256 bytes. */
    static final int MAX_ENTRY = 1024;

    /** What decrypts an entry's password: the native pw_decrypt of the plug-in. */
    interface Decryptor {
        String decrypt(String entryName, byte[] data);
    }

    final String user;
    final String password;

    private Credentials(String user, String password) {
        this.user = user;
        this.password = password;
    }

    /**
     * The credentials of the first address that has an entry. CREDENTIALS_FILE_NOT_FOUND when
     * none has one; INVALID_CREDENTIALS_FILE when the entry cannot be read, holds no user id, or
     * its password does not decrypt (the decryption answers "").
     */
    static Credentials find(List<String> addresses, Decryptor decryptor) throws PxvFailure {
        Path store = PxvSettings.rooted(PxvSettings.STORE_DIRECTORY);
        for (String address : addresses) {
            if (address.isEmpty() || address.startsWith(".") || address.contains("/")) continue;
            byte[] entry;
            try {
                entry = read(store.resolve(address));
            } catch (NoSuchFileException e) {
                continue;
            } catch (IOException e) {
                throw new PxvFailure(PxvCodes.INVALID_CREDENTIALS_FILE, "entry " + address + " unreadable");
            }
            int blank = -1;
            for (int i = 0; i < entry.length; i++) {
                if (entry[i] == ' ') {
                    blank = i;
                    break;
                }
                if (entry[i] == '\n' || entry[i] == 0) break;
            }
            if (blank <= 0) {
                throw new PxvFailure(PxvCodes.INVALID_CREDENTIALS_FILE, "entry " + address + " holds no user id");
            }
            String user = new String(entry, 0, blank, java.nio.charset.StandardCharsets.UTF_8);
            byte[] data = Arrays.copyOfRange(entry, blank + 1, entry.length);
            String password = decryptor.decrypt(address, data);
            Arrays.fill(data, (byte) 0);
            Arrays.fill(entry, (byte) 0);
            if (password == null || password.isEmpty()) {
                throw new PxvFailure(PxvCodes.INVALID_CREDENTIALS_FILE, "entry " + address + " does not decrypt");
            }
            return new Credentials(user, password);
        }
        throw new PxvFailure(PxvCodes.CREDENTIALS_FILE_NOT_FOUND, "no credential store entry for " + addresses);
    }

    private static byte[] read(Path path) throws IOException {
        BasicFileAttributes attrs =
                Files.readAttributes(path, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (!attrs.isRegularFile()) throw new IOException(path + " is no regular file");
        Set<java.nio.file.OpenOption> options =
                Set.of(StandardOpenOption.READ, LinkOption.NOFOLLOW_LINKS);
        try (SeekableByteChannel channel = Files.newByteChannel(path, options);
             InputStream in = Channels.newInputStream(channel)) {
            byte[] data = in.readNBytes(MAX_ENTRY + 1);
            if (data.length > MAX_ENTRY) throw new IOException(path + " is too long for an entry");
            return data;
        }
    }

    @Override
    public String toString() {
        return "credentials of " + user;  // never the password
    }
}
