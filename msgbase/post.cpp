#include "msgbase/post.h"
