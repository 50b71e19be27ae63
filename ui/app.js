// Page behaviour: written with the page script.
