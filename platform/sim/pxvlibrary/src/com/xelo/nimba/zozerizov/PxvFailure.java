package com.xelo.nimba.zozerizov;

/** A failed step, carrying the return code its method answers (one of {@link PxvCodes}). */
final class PxvFailure extends Exception {
    private static final long serialVersionUID = 1L;
    final int code;

    PxvFailure(int code, String why) {
        super(why);
        this.code = code;
    }
}
