#include "UI/Widgets/FormField.h"

#include <QFormLayout>
#include <QLabel>

namespace daze {

FormField::FormField(const QString &title, QWidget *field, QWidget *parent)
    : QWidget(parent)
    , m_title(title)
    , m_field(field)
{
    auto *form = new QFormLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    m_label = addRow(form, title, field);
}

QLabel *FormField::addRow(QFormLayout *form, const QString &title, QWidget *field)
{
    if (title.isEmpty()) {
        form->addRow(field);
        return nullptr;
    }
    auto *label = new QLabel(title);
    // Titles may name a camera or come from a device: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(field);
    form->addRow(label, field);
    return label;
}

} // namespace daze
