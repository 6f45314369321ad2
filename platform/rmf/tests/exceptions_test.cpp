// The framework's exceptions: the hierarchy the daemons' start-up guard relies on, error codes
// and texts, ownership of records, and the mapping of any exception to an error record.
#include "rmf/exceptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>

#include "test_support.h"

namespace {

using ostrel_base::CErrorException;
using ostrel_base::CException;
using ostrel_base::CNoMemory;
using ostrel_rmf::RMMapExceptionToError;
using ostrel_rmf::RMNoTrace;
using ostrel_rmf::RMOperError;

// Each row throws through a function, so one loop can catch different types by the same base
// reference; a type not derived from CException would escape the handler and fail the test. The
// text of an RMOperError is its function, a colon and its message: "f" and "bad" give "f: bad",
// with the file and line left out.
TEST(RmfExceptions, HierarchyCodesAndTexts) {
    struct Case {
        std::function<void()> raise;
        int code;
        std::string what;
    };
    const Case cases[] = {
        {[] { throw RMOperError("main", 12, "tolmrm.cpp", "new TolmCtrl", 0); }, 0,
         "main: new TolmCtrl"},
        {[] { throw RMOperError("f", 1, "x.cpp", "bad", 77); }, 77, "f: bad"},
        {[] { throw CNoMemory(); }, ENOMEM, "memory could not be allocated"},
        {[] { throw RMNoTrace(); }, 0, "the trace component could not be made"},
        {[] { throw CErrorException(rmf_test::makeError(98305, "cannot init")); }, 98305,
         "cannot init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const CException& e) {
            EXPECT_EQ(e.getErrorCode(), c.code);
            EXPECT_EQ(std::string(e.what()), c.what);
            // Reading the text through std::exception shows that what() is virtual there, so a
            // handler that knows just the standard base gets the same words.
            const std::exception& base = e;
            EXPECT_EQ(std::string(base.what()), c.what);
        }
    }
}

TEST(RmfExceptions, OperErrorKeepsItsSourcePosition) {
    RMOperError e("defineResource", 42, "managed_node.cpp", "no row");
    RMOperError copy = e;
    EXPECT_STREQ(copy.getFunction(), "defineResource");
    EXPECT_STREQ(copy.getFile(), "managed_node.cpp");
    EXPECT_EQ(copy.getLine(), 42);
}

TEST(RmfExceptions, ErrorExceptionOwnsItsRecordAcrossCopies) {
    // The copy lives on the heap so that it outlasts the original, which is destroyed at the
    // closing brace before the copy is read. A record shared without its own reference would be
    // gone by then.
    CErrorException* copy;
    {
        CErrorException e(rmf_test::makeError(262, "select string"));
        copy = new CErrorException(e);
    }
    ASSERT_NE(copy->getError(), nullptr);
    EXPECT_EQ(copy->getError()->cu_error_id, 262);
    EXPECT_EQ(rmf_test::messageOf(copy->getError()), "select string");
    delete copy;

    cu_error_t* mine = rmf_test::makeError(5, "kept by the caller");
    {
        // Unlike the constructor, which takes over the record it is given, copyOf leaves the
        // caller's record with the caller. That is why mine is still readable after c is gone and
        // has to be released here.
        CErrorException c = CErrorException::copyOf(mine);
        EXPECT_NE(c.getError(), mine);
        EXPECT_EQ(c.getError()->cu_error_id, 5);
    }
    EXPECT_EQ(rmf_test::messageOf(mine), "kept by the caller");
    cu_rel_error_1(mine);

    // A null record is accepted: getError() answers null, but what() must still give some text.
    CErrorException none(nullptr);
    EXPECT_EQ(none.getError(), nullptr);
    EXPECT_NE(std::string(none.what()), "");
}

TEST(RmfExceptions, MapsEveryExceptionToARecord) {
    struct Case {
        std::function<void()> raise;
        int id;
        std::string textHas;
    };
    // An exception without a code of its own, or with code 0, maps to 65537, while a nonzero code
    // passes through: "row gone" gives 65537 with 0 and 268 with 268.
    const Case cases[] = {
        {[] { throw CErrorException(rmf_test::makeError(261, "dup names")); }, 261, "dup names"},
        {[] { throw RMOperError("undefine", 3, "f.cpp", "row gone", 0); }, 65537, "row gone"},
        {[] { throw RMOperError("undefine", 3, "f.cpp", "row gone", 268); }, 268, "row gone"},
        {[] { throw CNoMemory(); }, ENOMEM, "memory"},
        {[] { throw std::runtime_error("plain failure"); }, 65537, "plain failure"},
        {[] { throw CErrorException(nullptr); }, 65537, "without"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textHas);
        try {
            c.raise();
        } catch (const std::exception& e) {
            // The mapping hands over a new record, which the catcher must release after reading
            // it.
            cu_error_t* err = RMMapExceptionToError(e);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->cu_error_id, c.id);
            EXPECT_NE(rmf_test::messageOf(err).find(c.textHas), std::string::npos)
                << rmf_test::messageOf(err);
            cu_rel_error_1(err);
        }
    }
}

}  // namespace
