// placeholder: platform code lands here
