#include "application/KBXVerification.h"

struct KBXVerification::Private {
};

KBXVerification::~KBXVerification() = default;
