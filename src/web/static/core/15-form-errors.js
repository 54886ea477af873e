/* ------------------------------------------------------------ form errors */

let formErrorSeq = 0;

// Shows why a form was not saved: the text goes into the form's error line,
// and when the caller knows the field the text is about, also directly under
// that field, which is marked until it is changed, focused and scrolled
// into view (a long form's error line can sit far below the field).
// Without a field the error line is scrolled into view. An empty text
// clears the line and every mark of the form.
function formError(line, message, field) {
  const scope = line.closest('form') || line.parentElement || document;
  scope.querySelectorAll('[aria-invalid="true"]').forEach(unmarkField);
  line.textContent = message || '';
  if (!message) return;
  if (!line.id) line.id = 'form-error-' + ++formErrorSeq;
  if (!field) {
    line.scrollIntoView({ block: 'center' });
    return;
  }
  const note = document.createElement('div');
  note.className = 'err ferr';
  note.id = 'field-error-' + ++formErrorSeq;
  note.textContent = message;
  // Under the input inside its labelled field, else right after the
  // control or the label that holds it.
  const box = field.closest('.field');
  if (box) box.appendChild(note);
  else (field.closest('label') || field).after(note);
  field.setAttribute('aria-invalid', 'true');
  field.setAttribute('aria-errormessage', note.id);
  const changed = () => unmarkField(field);
  field.addEventListener('input', changed, { once: true });
  field.addEventListener('change', changed, { once: true });
  field.focus({ preventScroll: true });
  note.scrollIntoView({ block: 'center' });
}

function unmarkField(el) {
  const note = document.getElementById(el.getAttribute('aria-errormessage') || '');
  if (note && note.classList.contains('ferr')) note.remove();
  el.removeAttribute('aria-invalid');
  el.removeAttribute('aria-errormessage');
}

// A refused input (the server's answer 400) is a typo to mend at its field,
// not a failed operation: only other failures get an error toast, which
// also counts in the activity panel.
function toastUnlessRefused(e, message) {
  if (!(e instanceof ApiError) || e.status !== 400) toast(message, true);
}
