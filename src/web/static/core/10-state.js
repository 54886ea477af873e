// Core script of the panel's single-page front end. Plain script, no build
// step, no libraries: every page assembles HTML text and sets it into a
// container. The names defined here at top level are shared with the
// edition's product.js and the other pages, which call them directly.
//
// The server's content security policy forbids inline scripts and style
// attributes, so markup never carries style="…" or on…= handlers: widths are
// written through the style object after insertion, handlers are bound with
// addEventListener.
'use strict';

/* ------------------------------------------------------------------ state */

var state = { info: { name: 'Panel' }, user: null, timer: null, newsUnread: 0 };

// Hook object: product.js fills it in before the first page is drawn.
var Panel = {
  navProduct: [],
  views: {},
  statCard: () => '',
  dashSection: () => '',
  statusCards: () => '',
  dashMain: null,
  statsSection: null,
};

class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status || 0;
  }
}
