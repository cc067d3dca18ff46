#include "runtime/KedFileStatus.h"

// Out of line so that the class's virtual table has one home.
CKedFileStatus::~CKedFileStatus() = default;
