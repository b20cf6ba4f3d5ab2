// TRY(var, expr): the one way to unwrap a Result<T> inside a function that returns a Result.
// When `expr` failed, the enclosing function returns its error at once; otherwise `var` holds
// the value. A command handler reads as its argument list and its call:
//     TRY(x, args.i32("x"));
//     TRY(y, args.i32("y"));
//     return ops.move(x, y);
#pragma once

#include <utility>

#include "platform/Result.h"

#define TRY(var, expr)                                                     \
    auto var##_try_ = (expr);                                              \
    if (!var##_try_) return tl::unexpected(std::move(var##_try_).error()); \
    auto var = std::move(*var##_try_)
