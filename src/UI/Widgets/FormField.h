#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QFormLayout;
class QLabel;

namespace daze {

// Whether a view should take its narrow layout. No window of this application is narrow, so
// every view takes its regular, wide layout.
constexpr bool isCompactWidth()
{
    return false;
}

// The labelled row in which the settings forms put each input field. An input field here has
// no title of its own, so the row draws the field's title as its label, in the form's label
// column; the title is plain text whatever it holds. An empty title gives the field alone.
//
// Either as a widget of its own (a one-row form), or, to line labels up across a form, as rows
// added straight to the form's QFormLayout with addRow().
class FormField : public QWidget
{
    Q_OBJECT

public:
    FormField(const QString &title, QWidget *field, QWidget *parent = nullptr);

    const QString &title() const { return m_title; }
    QWidget *field() const { return m_field; }
    // The drawn title; null when the title is empty.
    QLabel *label() const { return m_label; }

    // Adds the row to a form: a plain-text label with the field as its buddy, or the field
    // spanning both columns when the title is empty. Returns the label (null for none).
    static QLabel *addRow(QFormLayout *form, const QString &title, QWidget *field);

private:
    QString m_title;
    QPointer<QWidget> m_field;
    QLabel *m_label = nullptr;
};

} // namespace daze
