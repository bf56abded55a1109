// placeholder: module files land here
