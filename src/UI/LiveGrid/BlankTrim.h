#pragma once

#include <QString>

namespace daze {

// `text` without the spaces and tabs at both ends; line breaks and other white space stay. What
// the forms trim from names and port fields before using them.
inline QString trimmedBlanks(const QString &text)
{
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

} // namespace daze
