// The texts of the framework's common errors, indexed by their message number in the catalog
// "qzrm.cat" (set 1). Entry 0 is reserved. The build turns this table into the catalog, and the
// common-error table uses the same entries as its built-in texts, so both always agree.
extern "C" const char* const rm_mesgtbl_common_set[10] = {
    "Reserved: DO NOT USE!",
    "An unexpected error occurred in the resource manager: %1$s",
    "The attribute is read-only and cannot be changed.",
    "The attribute is not defined for this resource class or is not allowed in this request.",
    "The resource class is not served by this resource manager.",
    "The resource handle does not name a resource of this class.",
    "The resource class does not support this request.",
    "The action index is out of range for this resource class.",
    "The data type of the value differs from the definition of the attribute.",
    "The attribute is not defined for the variety of this resource.",
};
