#pragma once

#include "Base/Error.h"

namespace daze {

// The failures of an ONVIF exchange, each with the sentence the screens show (userText(), also
// what()).
class ONVIFError : public Error
{
public:
    enum class Kind { fault, notFound, authenticationFailed };

    // "The camera refused the ONVIF request (<text>)."
    static ONVIFError fault(QString text, QString context = {});
    static ONVIFError notFound(QString context = {});
    static ONVIFError authenticationFailed(QString context = {});

    Kind kind() const { return m_kind; }
    // The fault's text; empty for the other kinds.
    const QString &faultText() const { return m_faultText; }

private:
    ONVIFError(Kind kind, QString faultText, QString userText, Retry retry, QString context);

    Kind m_kind;
    QString m_faultText;
};

} // namespace daze
