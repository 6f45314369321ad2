package com.xelo.nimba.zozerizov;

import java.util.List;

/**
 * A logged-in connection to a service processor of an address list: the credentials first
 * (no network without them), then the addresses in their order until one greets, then the
 * login. A refused login is not tried on the next address: it is the service processor's
 * answer to these credentials.
 */
final class SpConnector {
    /** A logged-in session and the position (from 1) of its address in the list. */
    static final class Opened {
        final SpSession session;
        final int position;

        Opened(SpSession session, int position) {
            this.session = session;
            this.position = position;
        }
    }

    private SpConnector() {}

    static Opened open(List<String> addresses, Credentials.Decryptor decryptor) throws PxvFailure {
        int port = PxvSettings.port();
        if (port < 0) {
            throw new PxvFailure(PxvCodes.DRIVER_STARTUP_FAILURE, PxvSettings.PORT_SETTING + " is no port");
        }
        Credentials credentials = Credentials.find(addresses, decryptor);
        int timeout = PxvSettings.timeoutMs();
        PxvFailure last = new PxvFailure(PxvCodes.INVALID_SP_ADDRESS, "no address");
        for (int i = 0; i < addresses.size(); i++) {
            SpSession session;
            try {
                session = SpSession.open(addresses.get(i), port, timeout);
            } catch (PxvFailure e) {
                last = e;
                continue;
            }
            try {
                session.request(SpSession.LOGIN_ERRORS, "LOGIN", credentials.user, credentials.password);
                return new Opened(session, i + 1);
            } catch (PxvFailure e) {
                session.close();
                throw e;
            }
        }
        throw last;
    }
}
