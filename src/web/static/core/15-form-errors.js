/* ------------------------------------------------------------ form errors */

let formErrorSeq = 0;

// Shows why a form was not saved: the text goes into the form's error line,
// which is scrolled into view, and the field the text is about, when the
// caller knows it, is marked until it is changed. An empty text clears the
// line and every mark of the form.
function formError(line, message, field) {
  const scope = line.closest('form') || line.parentElement || document;
  scope.querySelectorAll('[aria-invalid="true"]').forEach(unmarkField);
  line.textContent = message || '';
  if (!message) return;
  if (!line.id) line.id = 'form-error-' + ++formErrorSeq;
  if (field) {
    field.setAttribute('aria-invalid', 'true');
    field.setAttribute('aria-errormessage', line.id);
    const changed = () => unmarkField(field);
    field.addEventListener('input', changed, { once: true });
    field.addEventListener('change', changed, { once: true });
  }
  line.scrollIntoView({ block: 'center' });
}

function unmarkField(el) {
  el.removeAttribute('aria-invalid');
  el.removeAttribute('aria-errormessage');
}
